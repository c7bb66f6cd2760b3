// Measures the library against the transport's own limit, in one run: each figure is
// a ratio against a raw loopback client sending the same bytes to the same simulator.
// The figures of single calls (exchanges, reads, writes) are call_bench's.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <j2534vk/j2534vk.h>

#include "bench_flash.h"
#include "lean_peer.h"
#include "sim_boot.h"
#include "sim_frame.h"
#include "syscall_count.h"
#include "vci_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double now_us() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// "met" or "not met" for a figure against its target.
const char *held(bool ok) {
    return ok ? "met" : "NOT met";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string g_config_dir;

// The configuration: the log level and the current device's serial number and address.
void set_log_level(int level, const std::string &sn = "VK1", const std::string &ip = "127.0.0.1") {
    std::ofstream(g_config_dir + "/j2534.json")
        << "{\"current_device\":0,\"log_level\":" << level << ",\"devices\":[{\"sn\":\"" << sn
        << "\",\"current_interface\":0,\"interface\":[{\"type\":\"n\",\"ip\":\"" << ip << "\"}]}]}";
}

// A host-less client speaking the frame protocol directly.
class RawClient {
  public:
    explicit RawClient(const std::string &addr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(vcisim::VCI_TCP_PORT);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            perror("raw connect");
            exit(1);
        }
        usleep(20000);
        uint8_t greet[64];
        recv(fd_, greet, sizeof greet, MSG_DONTWAIT);
    }
    ~RawClient() { close(fd_); }

    // One exchange; returns the response payload (valid until the next exchange).
    // Fixed buffers, so the raw figure is the transport's own cost.
    Bytes exchange(uint8_t cmd, const Bytes &payload) {
        size_t len = exchange_raw(cmd, payload.data(), payload.size());
        return Bytes(in_, in_ + len);
    }

    size_t exchange_raw(uint8_t cmd, const uint8_t *payload, size_t size) {
        out_[0] = 0x55;
        out_[1] = cmd;
        out_[2] = static_cast<uint8_t>(size & 0xFF);
        out_[3] = static_cast<uint8_t>((size >> 8) | (seq_ << 5));
        memcpy(out_ + 4, payload, size);
        out_[4 + size] = 0;
        send(fd_, out_, size + 5, MSG_NOSIGNAL);
        seq_ = seq_ >= 6 ? 0 : seq_ + 1;
        size_t have = 0;
        while (true) {
            ssize_t n = recv(fd_, in_ + have, sizeof in_ - have, 0);
            if (n <= 0) {
                fprintf(stderr, "raw client: connection lost\n");
                exit(1);
            }
            have += static_cast<size_t>(n);
            if (have >= 4) {
                size_t len = in_[2] | ((in_[3] & 0x1F) << 8);
                if (have >= len + 5) {
                    memmove(in_, in_ + 4, len);
                    return len;
                }
            }
        }
    }

  private:
    int fd_ = -1;
    uint8_t seq_ = 0;
    uint8_t out_[6200];
    uint8_t in_[8192];
};

struct OtaFigures {
    double lib_ms, raw_ms;
    double lib_calls, raw_calls; // system calls of the calling thread per chunk, whole call
};

// A firmware update of `size` bytes: OtaUpdate from a file against the raw client streaming
// the same chunks (begin, numbered chunks with their CRC, end) from memory, turn by turn.
OtaFigures measure_ota(const std::string &lib_addr, const std::string &raw_addr,
                       const std::string &plan_addr, int level, size_t size, int rounds) {
    set_log_level(level);
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    std::string path = g_config_dir + "/update.bin";
    {
        std::ofstream f(path, std::ios::binary);
        uint32_t sizes[3] = {0, static_cast<uint32_t>(size), 0};
        f.write(reinterpret_cast<const char *>(sizes), sizeof sizes);
        f.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(size));
    }
    std::string name = "vk0;n" + lib_addr;
    RawClient client(raw_addr);
    // The raw client's requests are built before any timing: begin, then each chunk with its
    // sequence number and CRC, for the plan the simulator answers (the library's chunk size).
    Bytes begin_req = {0,
                       0,
                       0,
                       0,
                       static_cast<uint8_t>(size),
                       static_cast<uint8_t>(size >> 8),
                       static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 24),
                       0,
                       0,
                       0,
                       0};
    // The plan, asked of a simulator (a peer that learns its answers must see the whole
    // sequence of a turn first, not this).
    RawClient planner(plan_addr);
    Bytes begin = planner.exchange(0x5E, begin_req);
    planner.exchange(0x61, {}); // abort: the plan is known
    size_t chunk = begin.at(1) | begin.at(2) << 8, total = begin.at(3) | begin.at(4) << 8;
    std::vector<Bytes> chunk_reqs;
    for (size_t seq = 0; seq < total; ++seq) {
        size_t at = seq * chunk, n = std::min(chunk, size - std::min(size, at));
        Bytes req = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
        req.insert(req.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + n));
        uint32_t crc = vcisim::crc32(image.data() + at, n);
        for (int k = 0; k < 4; ++k)
            req.push_back(static_cast<uint8_t>(crc >> (8 * k)));
        chunk_reqs.push_back(std::move(req));
    }
    std::vector<double> lib, raw, lib_calls, raw_calls;
    SyscallCount count;
    // The two take turns at going first (ABAB), so that the machine's drift hits both alike;
    // a warm turn of each first, not counted (the lean peer learns its answers in it).
    for (int i = -1; i < rounds; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            uint64_t c0 = count.now();
            if ((turn == 0) == (i % 2 == 0)) {
                uint32_t id = 0;
                if (PassThruOpen(&name[0], &id) != STATUS_NOERROR) {
                    fprintf(stderr, "open failed\n");
                    exit(1);
                }
                double t0 = now_us();
                int32_t r = OtaUpdate(id, path.c_str(), nullptr, nullptr);
                if (i >= 0) {
                    lib.push_back((now_us() - t0) / 1e3);
                    lib_calls.push_back(static_cast<double>(count.now() - c0 - 1) / total);
                }
                if (r != 0) {
                    fprintf(stderr, "OtaUpdate failed: %d\n", r);
                    exit(1);
                }
            } else {
                double t0 = now_us();
                client.exchange_raw(0x5E, begin_req.data(), begin_req.size());
                for (const Bytes &req : chunk_reqs)
                    if (client.exchange(0x5F, req).at(0) != 0) {
                        fprintf(stderr, "raw chunk refused\n");
                        exit(1);
                    }
                client.exchange_raw(0x60, nullptr, 0);
                if (i >= 0) {
                    raw.push_back((now_us() - t0) / 1e3);
                    raw_calls.push_back(static_cast<double>(count.now() - c0 - 1) / total);
                }
            }
        }
    }
    return {median(lib), median(raw), median(lib_calls), median(raw_calls)};
}

long rss_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Waits up to 2 s until a simulator accepts connections on addr.
void wait_listening(const std::string &addr) {
    for (int tries = 0; tries < 100; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53983);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        if (up) return;
        usleep(20000);
    }
}

// Resident memory the library adds per open device. The 16 simulators run as vci-sim
// processes, so their threads and buffers are not counted.
double measure_memory_per_device() {
    set_log_level(3);
    std::vector<pid_t> sims;
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        std::string a = "127.0.9." + std::to_string(i + 1);
        const char *argv[] = {VCI_SIM_PATH, "--listen", a.c_str(), nullptr};
        pid_t pid = 0;
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, VCI_SIM_PATH, &quiet, nullptr, const_cast<char **>(argv), environ) ==
            0)
            sims.push_back(pid);
        posix_spawn_file_actions_destroy(&quiet);
        names.push_back("vk0;n" + a);
    }
    for (int i = 0; i < 16; ++i)
        wait_listening("127.0.9." + std::to_string(i + 1));
    uint32_t ids[16];
    long before = rss_kib();
    for (int i = 0; i < 16; ++i)
        PassThruOpen(&names[i][0], &ids[i]);
    long after = rss_kib();
    for (uint32_t id : ids)
        PassThruClose(id);
    for (pid_t pid : sims) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return (after - before) / 16.0;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5000;
    char tmpl[] = "/tmp/j2534vk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    g_config_dir = std::string(tmpl) + "/Morlint";
    mkdir(g_config_dir.c_str(), 0755);

    std::string addr = "127.0.8.1", twin_addr = "127.0.8.2";
    vcisim::Simulator sim,
        twin; // identical simulators: one for the library, one for the raw client
    if (!sim.start(addr) || !twin.start(twin_addr)) return 1;

    // `pt_bench ROUNDS service`: the update and flashing figures only; `flash`: flashing only.
    bool flash_only = argc > 2 && std::string(argv[2]) == "flash";
    bool service_only = flash_only || (argc > 2 && std::string(argv[2]) == "service");
    // First, on a heap that no earlier device has grown.
    double per_device = service_only ? 0 : measure_memory_per_device();

    const size_t ota_size = 4u << 20;
    if (!flash_only) {
        printf("\n## Firmware update of %zu bytes (OtaUpdate vs raw client), median of %d\n\n",
               ota_size, std::max(5, rounds / 500));
        printf(
            "| peer | log level | library ms | raw ms | ratio | system calls per chunk, library / "
            "raw | target |\n|---|---|---|---|---|---|---|\n");
        // The lean peer answers both sides from what it learnt of the simulator once.
        const std::string lean_addr = "127.0.8.4";
        LeanPeer lean;
        if (!lean.start(lean_addr.c_str(), 53983, addr.c_str())) return 1;
        for (bool on_lean : {true, false}) {
            for (int level : {-1, 3}) {
                OtaFigures f =
                    measure_ota(on_lean ? lean_addr : addr, on_lean ? lean_addr : twin_addr,
                                twin_addr, level, ota_size, std::max(5, rounds / 500));
                sim.clear_requests();
                twin.clear_requests();
                double ratio = f.lib_ms / f.raw_ms;
                printf("| %s | %d | %.1f | %.1f | %.3f | %.2f / %.2f | at most 1.08: %s |\n",
                       on_lean ? "lean" : "vci-sim", level, f.lib_ms, f.raw_ms, ratio, f.lib_calls,
                       f.raw_calls, held(ratio <= 1.08));
                fflush(stdout);
            }
        }
        lean.stop();
    }

    int flash_rounds = std::max(21, rounds / 100);
    printf("\n## Flashing 448 blocks of 1024 bytes (BootWriteFlash vs raw client with prebuilt "
           "packets), median of %d\n\n",
           flash_rounds);
    printf("| transport | peer | log level | library ms | raw ms | ratio | system calls per "
           "packet, library / raw | target |\n|---|---|---|---|---|---|---|---|\n");
    for (FlashPath path : {FlashPath::UDP, FlashPath::TCP, FlashPath::RELAY}) {
        for (bool on_lean : {true, false}) {
            if (on_lean && path == FlashPath::RELAY) continue;
            for (int level : {-1, 3}) {
                FlashFigures f =
                    measure_flash(on_lean ? "127.0.8.5" : "127.0.8.3", path, on_lean, flash_rounds,
                                  [level](const char *sn, const std::string &ip) {
                                      set_log_level(level, sn, ip);
                                  });
                double ratio = f.lib_ms / f.raw_ms;
                printf("| %s | %s | %d | %.2f | %.2f | %.3f | %.2f / %.2f | at most 1.08: %s |\n",
                       flash_path_name(path), on_lean ? "lean" : "vci-sim", level, f.lib_ms,
                       f.raw_ms, ratio, f.lib_calls, f.raw_calls, held(ratio <= 1.08));
                fflush(stdout);
            }
        }
    }

    if (!service_only)
        printf("\n## Memory\n\nresident memory per open device (16 open): %.1f KiB (at most 16: "
               "%s)\n",
               per_device, held(per_device <= 16));
    sim.stop();
    twin.stop();
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
