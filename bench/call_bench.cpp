// The cost of a J2534 call, as a host sees it, against a raw client sending the same frames
// to the same simulated VCI. Rounds alternate between the two sides (ABAB); each figure is the
// median over 3 runs of the ratio of the medians of 15 rounds each, with the spread of the 3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <j2534vk/j2534vk.h>

#include "lean_peer.h"
#include "raw_client.h"
#include "syscall_count.h"
#include "vci_sim.h"

namespace {

constexpr int RUNS = 3;
constexpr int ROUNDS = 15;
const char *const SIM_ADDR = "127.0.8.1";
const char *const LEAN_ADDR = "127.0.8.2";
const char *g_addr = SIM_ADDR; // the peer of the measures being run

// System calls of the calling thread: each round stores its own per unit of work.
SyscallCount *g_count = nullptr;
double g_round_calls = 0;

struct CallCount {
    uint64_t start = g_count->now();
    void end(double units) {
        g_round_calls = static_cast<double>(g_count->now() - start - 1) / units;
    }
};

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string g_config_dir;

void set_log_level(int level) {
    std::ofstream(g_config_dir + "/j2534.json")
        << "{\"current_device\":0,\"log_level\":" << level
        << ",\"devices\":[{\"sn\":\"VK1\",\"current_interface\":0,\"interface\":[{\"type\":\"n\","
           "\"ip\":\""
        << g_addr << "\"}]}]}";
}

struct Figure {
    double ratio, low, high;
    double a_us, b_us;   // the sides' medians over all rounds, us per unit
    double a_sys, b_sys; // system calls of the calling thread per unit, median round
};

// One round of a side: returns its cost per unit (lower is better).
using Round = std::function<double()>;

// ABAB: a round of a, a round of b, ... ROUNDS of each per run; the run's figure is
// median(a) / median(b).
Figure compare(const Round &a, const Round &b) {
    std::vector<double> ratios, all_a, all_b, sys_a, sys_b;
    for (int run = 0; run < RUNS; ++run) {
        std::vector<double> ta, tb;
        a(); // a warm round of each, not counted
        b();
        for (int r = 0; r < ROUNDS; ++r) {
            ta.push_back(a());
            sys_a.push_back(g_round_calls);
            tb.push_back(b());
            sys_b.push_back(g_round_calls);
        }
        ratios.push_back(median(ta) / median(tb));
        all_a.insert(all_a.end(), ta.begin(), ta.end());
        all_b.insert(all_b.end(), tb.begin(), tb.end());
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios[RUNS / 2], ratios.front(), ratios.back(), median(all_a),
            median(all_b),    median(sys_a),  median(sys_b)};
}

bool g_all = true;
std::string g_only;

bool wanted(const std::string &what) {
    return g_all || what.find(g_only) != std::string::npos;
}

const char *peer_name() {
    return g_addr == SIM_ADDR ? "vci-sim" : "lean";
}

void print(const std::string &what, const Figure &f, const char *target, bool met) {
    printf("| %s | %s | %.3f | %.3f to %.3f | %.2f / %.2f | %.2f / %.2f | %s: %s |\n", what.c_str(),
           peer_name(), f.ratio, f.low, f.high, f.a_us, f.b_us, f.a_sys, f.b_sys, target,
           met ? "met" : "NOT met");
    fflush(stdout);
}

// The entry points of one library file, for comparing the two ABIs in one process.
struct Api {
    long (*open)(char *, void *);
    long (*close)(unsigned long);
    long (*connect)(unsigned long, unsigned long, unsigned long, unsigned long, void *);
    long (*disconnect)(unsigned long);
    long (*read)(unsigned long, void *, void *, unsigned long);
    long (*write)(unsigned long, void *, void *, unsigned long);
    long (*version)(unsigned long, char *, char *, char *);
    bool wide; // unsigned-long records and integers
};

// The library's 32-bit entry points with the same shape as the unsigned-long ones.
Api plain_api() {
    Api a{};
    a.open = [](char *n, void *id) -> long { return PassThruOpen(n, static_cast<uint32_t *>(id)); };
    a.close = [](unsigned long d) -> long { return PassThruClose(static_cast<uint32_t>(d)); };
    a.connect = [](unsigned long d, unsigned long p, unsigned long f, unsigned long b,
                   void *c) -> long {
        return PassThruConnect(static_cast<uint32_t>(d), static_cast<uint32_t>(p),
                               static_cast<uint32_t>(f), static_cast<uint32_t>(b),
                               static_cast<uint32_t *>(c));
    };
    a.disconnect = [](unsigned long c) -> long {
        return PassThruDisconnect(static_cast<uint32_t>(c));
    };
    a.read = [](unsigned long c, void *m, void *n, unsigned long t) -> long {
        return PassThruReadMsgs(static_cast<uint32_t>(c), static_cast<pt_msg_t *>(m),
                                static_cast<uint32_t *>(n), static_cast<uint32_t>(t));
    };
    a.write = [](unsigned long c, void *m, void *n, unsigned long t) -> long {
        return PassThruWriteMsgs(static_cast<uint32_t>(c), static_cast<pt_msg_t *>(m),
                                 static_cast<uint32_t *>(n), static_cast<uint32_t>(t));
    };
    a.version = [](unsigned long d, char *f, char *l, char *v) -> long {
        return PassThruReadVersion(static_cast<uint32_t>(d), f, l, v);
    };
    a.wide = false;
    return a;
}

Api wide_api(const char *path) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        exit(1);
    }
    Api a{};
    a.open = reinterpret_cast<decltype(a.open)>(dlsym(lib, "PassThruOpen"));
    a.close = reinterpret_cast<decltype(a.close)>(dlsym(lib, "PassThruClose"));
    a.connect = reinterpret_cast<decltype(a.connect)>(dlsym(lib, "PassThruConnect"));
    a.disconnect = reinterpret_cast<decltype(a.disconnect)>(dlsym(lib, "PassThruDisconnect"));
    a.read = reinterpret_cast<decltype(a.read)>(dlsym(lib, "PassThruReadMsgs"));
    a.write = reinterpret_cast<decltype(a.write)>(dlsym(lib, "PassThruWriteMsgs"));
    a.version = reinterpret_cast<decltype(a.version)>(dlsym(lib, "PassThruReadVersion"));
    a.wide = true;
    return a;
}

// A host's view of a message array in either ABI.
struct Messages {
    Messages(bool wide, size_t n) : wide(wide), stride(wide ? 4176 : sizeof(pt_msg_t)) {
        bytes.assign(n * stride, 0);
    }
    void *data() { return bytes.data(); }
    // Sets message i to a CAN frame of 12 bytes (identifier 7E0 and 8 data bytes).
    void set_can(size_t i) {
        uint8_t *m = bytes.data() + i * stride;
        uint8_t d[12] = {0x00, 0x00, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8};
        if (wide) {
            unsigned long fields[6] = {CAN, 0, 0, 0, 12, 0};
            memcpy(m, fields, sizeof fields);
            memcpy(m + sizeof fields, d, sizeof d);
        } else {
            uint32_t fields[6] = {CAN, 0, 0, 0, 12, 0};
            memcpy(m, fields, sizeof fields);
            memcpy(m + sizeof fields, d, sizeof d);
        }
    }
    bool wide;
    size_t stride;
    std::vector<uint8_t> bytes;
};

// Device and channel identifiers in the ABI's integer width.
struct Ids {
    unsigned long device = 0, channel = 0;
    uint32_t d32 = 0, c32 = 0;
    void *device_out(const Api &a) { return a.wide ? static_cast<void *>(&device) : &d32; }
    void *channel_out(const Api &a) { return a.wide ? static_cast<void *>(&channel) : &c32; }
    void settle(const Api &a) {
        if (!a.wide) {
            device = d32;
            channel = c32;
        }
    }
};

Ids open_device(const Api &a, bool with_channel) {
    std::string name = std::string("vk0;n") + g_addr;
    Ids ids;
    if (a.open(&name[0], ids.device_out(a)) != STATUS_NOERROR) {
        fprintf(stderr, "open failed\n");
        exit(1);
    }
    ids.settle(a);
    if (with_channel && a.connect(ids.device, CAN, 0, 500000, ids.channel_out(a)) != 0) {
        fprintf(stderr, "connect failed\n");
        exit(1);
    }
    ids.settle(a);
    return ids;
}

void close_device(const Api &a, const Ids &ids, bool with_channel) {
    if (with_channel) a.disconnect(ids.channel);
    a.close(ids.device);
}

void raw_open(raw_client &c) {
    if (raw_connect(&c, g_addr, vcisim::VCI_TCP_PORT) != 0 ||
        raw_exchange(&c, 0x54, nullptr, 0) < 0) {
        fprintf(stderr, "raw connect failed\n");
        exit(1);
    }
}

void raw_end(raw_client &c) {
    raw_exchange(&c, 0x55, nullptr, 0);
    raw_close(&c);
}

// One exchange: PassThruReadVersion against the raw client's 0x49 frame; us per call.
Round exchange_lib(const Api &a, int calls) {
    return [&a, calls] {
        Ids ids = open_device(a, false);
        char fw[80], dll[80], api[80];
        CallCount count;
        double t0 = now_us();
        for (int i = 0; i < calls; ++i)
            a.version(ids.device, fw, dll, api);
        double us = (now_us() - t0) / calls;
        count.end(calls);
        close_device(a, ids, false);
        return us;
    };
}

// bounded: the raw client's receive waits under a 1 s receive time-out, as any bounded wait
// must (the kernel arms a timer for each wait).
Round exchange_raw(raw_client &c, int calls, bool bounded = false) {
    return [&c, calls, bounded] {
        raw_open(c);
        if (bounded) {
            timeval tv = {1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        CallCount count;
        double t0 = now_us();
        for (int i = 0; i < calls; ++i)
            raw_exchange(&c, 0x49, nullptr, 0);
        double us = (now_us() - t0) / calls;
        count.end(calls);
        raw_end(c);
        return us;
    };
}

// Polling reads of streamed CAN frames, `batch` per call with time-out 0; us per message.
Round reads(const Api &a, int level, int batch, int messages) {
    return [&a, level, batch, messages] {
        set_log_level(level);
        Ids ids = open_device(a, true);
        Messages msgs(a.wide, static_cast<size_t>(batch));
        int got = 0, n_calls = 0;
        CallCount count;
        double t0 = now_us();
        while (got < messages) {
            ++n_calls;
            unsigned long n = static_cast<unsigned long>(batch);
            uint32_t n32 = static_cast<uint32_t>(batch);
            void *count = a.wide ? static_cast<void *>(&n) : &n32;
            if (a.read(ids.channel, msgs.data(), count, 0) == STATUS_NOERROR)
                got += static_cast<int>(a.wide ? n : n32);
        }
        double us = (now_us() - t0) / got;
        count.end(n_calls);
        close_device(a, ids, true);
        return us;
    };
}

// Writes of `batch` CAN messages per call; us per call.
Round writes(const Api &a, int level, int batch, int calls) {
    return [&a, level, batch, calls] {
        set_log_level(level);
        Ids ids = open_device(a, true);
        Messages msgs(a.wide, static_cast<size_t>(batch));
        for (int i = 0; i < batch; ++i)
            msgs.set_can(static_cast<size_t>(i));
        CallCount count;
        double t0 = now_us();
        for (int i = 0; i < calls; ++i) {
            unsigned long n = static_cast<unsigned long>(batch);
            uint32_t n32 = static_cast<uint32_t>(batch);
            a.write(ids.channel, msgs.data(), a.wide ? static_cast<void *>(&n) : &n32, 0);
        }
        double us = (now_us() - t0) / calls;
        count.end(calls);
        close_device(a, ids, true);
        return us;
    };
}

// The same 0x44 payload from the raw client on a channel it connected itself.
Round writes_raw(raw_client &c, int batch, int calls) {
    return [&c, batch, calls] {
        raw_open(c);
        const uint8_t conn[] = {5, 0, 0, 0, 0, 0, 0, 0, 0x20, 0xA1, 0x07, 0x00};
        if (raw_exchange(&c, 0x41, conn, sizeof conn) < 4) exit(1);
        uint8_t ch[2] = {c.in[2], c.in[3]};
        std::vector<uint8_t> p = {
            ch[0], ch[1], static_cast<uint8_t>(batch), static_cast<uint8_t>(batch >> 8), 0, 0,
            0,     0};
        for (int i = 0; i < batch; ++i) {
            const uint8_t r[] = {5,    0,    0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0x00, 0x00,
                                 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7,  8, 0, 0, 0,    0};
            p.insert(p.end(), r, r + sizeof r);
        }
        CallCount count;
        double t0 = now_us();
        for (int i = 0; i < calls; ++i)
            raw_exchange(&c, 0x44, p.data(), p.size());
        double us = (now_us() - t0) / calls;
        count.end(calls);
        raw_exchange(&c, 0x42, ch, sizeof ch);
        raw_end(c);
        return us;
    };
}

// What bounds a logged call that reads from the queue: one write() of a line of `len` bytes
// (the line of a read: a head of about 40 bytes and about 40 per message) to a log file.
double line_write_us(size_t len) {
    std::string path = g_config_dir + "/bench_line.txt";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return 0;
    std::string line(len, 'x');
    line.back() = '\n';
    std::vector<double> t;
    for (int i = 0; i < 20000; ++i) {
        double t0 = now_us();
        if (write(fileno(f), line.data(), line.size()) < 0) break;
        t.push_back(now_us() - t0);
    }
    fclose(f);
    remove(path.c_str());
    return median(t);
}

void run_peer(const Api &plain, const Api &wide, raw_client &raw, int scale) {
    const int calls = 400 * scale;
    for (int level : {-1, 3}) {
        std::string what = "one exchange, library / raw, log " + std::to_string(level);
        if (!wanted(what)) continue;
        set_log_level(level);
        Figure f = compare(exchange_lib(plain, calls), exchange_raw(raw, calls));
        double target = level < 0 ? 1.02 : 1.04;
        print(what, f, level < 0 ? "at most 1.02" : "at most 1.04", f.ratio <= target);
    }
    if (wanted("one exchange, raw with a receive time-out / raw")) {
        Figure f = compare(exchange_raw(raw, calls, true), exchange_raw(raw, calls));
        print("one exchange, raw with a receive time-out / raw (the floor of a bounded wait)", f,
              "none", true);
    }
    for (int batch : {1, 10, 50}) {
        int messages = 4000 * scale;
        std::string what = "reads, " + std::to_string(batch) +
                           " per call: us per call above log -1 at log 3 / one write()";
        if (!wanted(what)) continue;
        Figure f = compare(reads(plain, 3, batch, messages), reads(plain, -1, batch, messages));
        // The sides are us per message; the cost above -1 per call over one line's write().
        double extra = (f.a_us - f.b_us) * batch;
        double line = line_write_us(40 + 40 * static_cast<size_t>(batch));
        printf("| %s | %s | %.3f | %.2f us per call above -1, write() %.2f us | %.2f / %.2f | "
               "%.2f / %.2f | at most 1.3: %s |\n",
               what.c_str(), peer_name(), extra / line, extra, line, f.a_us, f.b_us, f.a_sys,
               f.b_sys, extra / line <= 1.3 ? "met" : "NOT met");
        fflush(stdout);
    }
    for (int level : {3, -1}) {
        std::string what =
            "100-message write at log " + std::to_string(level) + ": messages/s library / raw";
        if (!wanted(what)) continue;
        int wcalls = 100 * scale;
        Figure f = compare(writes_raw(raw, 100, wcalls), writes(plain, level, 100, wcalls));
        print(what, f, level < 0 ? "none (what the log adds)" : "at least 0.8",
              level < 0 || f.ratio >= 0.8);
    }
    for (int batch : {1, 10, 100, 1000}) {
        int messages = 4000 * scale;
        std::string what =
            "reads, " + std::to_string(batch) + " per call, log 3: messages/s _lp64 / plain";
        if (!wanted(what)) continue;
        Figure f = compare(reads(plain, 3, batch, messages), reads(wide, 3, batch, messages));
        print(what, f, "at least 0.95", f.ratio >= 0.95);
    }
    for (int batch : {1, 10, 100, 214}) {
        int wcalls = (batch >= 100 ? 100 : 400) * scale;
        std::string what =
            "writes of " + std::to_string(batch) + ", log 3: messages/s _lp64 / plain";
        if (!wanted(what)) continue;
        Figure f = compare(writes(plain, 3, batch, wcalls), writes(wide, 3, batch, wcalls));
        print(what, f, "at least 0.95", f.ratio >= 0.95);
    }
}

} // namespace

// call_bench [SCALE [ONLY]]: SCALE multiplies the work of each round; ONLY runs the measures
// whose name contains it (for a profiler).
int main(int argc, char **argv) {
    int scale = argc > 1 ? atoi(argv[1]) : 1;
    if (scale < 1) scale = 1;
    g_only = argc > 2 ? argv[2] : "";
    g_all = g_only.empty();
    char tmpl[] = "/tmp/j2534vk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    setenv("J2534VK_CONSOLE", "off", 1);
    g_config_dir = std::string(tmpl) + "/Morlint";
    mkdir(g_config_dir.c_str(), 0755);
    vcisim::Simulator sim;
    if (!sim.start(SIM_ADDR)) return 1;
    vcisim::DeviceState st = sim.state();
    st.stream_frames = 8;
    sim.set_state(st);
    LeanPeer lean;
    if (!lean.start(LEAN_ADDR, vcisim::VCI_TCP_PORT, SIM_ADDR)) return 1;
    SyscallCount count;
    g_count = &count;

    Api plain = plain_api();
    Api wide = wide_api(LP64_LIBRARY_PATH);
    static raw_client raw;

    printf("Each figure: median of %d runs of %d rounds per side, sides alternating; the spread "
           "is the lowest and highest run. Peers: vci-sim, and a lean in-process peer with "
           "prebuilt answers. System calls: of the calling thread per unit%s.\n\n",
           RUNS, ROUNDS, count.available() ? "" : " (not available here: 0)");
    printf("| measure | peer | figure | spread | us per unit, the two sides | system calls per "
           "unit, the two sides | target |\n|---|---|---|---|---|---|---|\n");
    for (const char *peer : {LEAN_ADDR, SIM_ADDR}) {
        g_addr = peer;
        run_peer(plain, wide, raw, scale);
    }
    lean.stop();
    sim.stop();
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
