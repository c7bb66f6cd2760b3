// Boot loaders that follow the boot protocol but answer in their own way, over UDP, TCP and
// the relay: the flash succeeds where the protocol says a block was written and stops where it
// says stop. A flow's registry slot is its own, and is given back however the flow ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "api/entry/entry.h"
#include "api/flows/boot_device.h"
#include "api/flows/boot_target.h"
#include "api/registry.h"
#include "link/boot/boot_packet.h"
#include "platform/udp.h"
#include "sim_boot.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t HEADER = 18;
constexpr uint32_t BLOCK = 1024;
constexpr uint32_t FIRST = 0x8000;
constexpr uint32_t BLOCKS = 448;
constexpr uint32_t BLOCK_K = FIRST + 5 * BLOCK; // where a dialect's odd answer comes
constexpr uint32_t SERIAL = 345;
constexpr uint32_t ATTEMPT_MS = 4000;

// The loader's own codec: little-endian fields and the packet CRC, written from the protocol.
uint32_t le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
void put(uint8_t *p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t crc_over(const uint8_t *p, size_t n, uint32_t c) {
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c;
}
uint32_t packet_crc(const uint8_t *p, size_t len) {
    return ~crc_over(p + HEADER, len - HEADER, crc_over(p, 14, 0xFFFFFFFFu));
}

enum class Dialect {
    ECHO,        // status 0 with the request's address
    ZERO,        // status 0 with address 0
    OTHER_PORT,  // echoes, from another UDP port of its address
    NEXT13,      // status 13 ("already written") with the next block's address
    ELSEWHERE13, // block K: status 13 naming an address that is not the next block's
    REFUSED0,    // block K: status 5 with address 0
};

// A boot loader of this test's own: answers each packet in its dialect and keeps what it got.
class DialectLoader {
  public:
    DialectLoader(Dialect d, uint16_t type, bool udp) : dialect_(d), type_(type), udp_(udp) {}

    // The packets that answer one request (none for start-application over UDP).
    std::vector<Bytes> answer(const uint8_t *p, size_t len) {
        std::lock_guard<std::mutex> lock(mu_);
        if (len < HEADER || len != HEADER + le(p + 4, 2) || le(p, 2) != type_ ||
            packet_crc(p, len) != le(p + 14, 4)) {
            ++junk_; // not a boot packet of ours: a command frame, say
            return {};
        }
        uint16_t cmd = static_cast<uint16_t>(le(p + 2, 2));
        uint32_t address = le(p + 6, 4);
        uint32_t status = 0, answer_address = 0;
        Bytes data;
        switch (cmd) {
        case 2:
            writes_.push_back(address);
            answer_address = address;
            if (dialect_ == Dialect::ZERO) answer_address = 0;
            if (dialect_ == Dialect::NEXT13) {
                status = 13;
                answer_address = address + BLOCK;
            }
            if (address == BLOCK_K && dialect_ == Dialect::ELSEWHERE13) {
                status = 13;
                answer_address = address + 2 * BLOCK;
            } else if (address == BLOCK_K && dialect_ == Dialect::REFUSED0) {
                status = 5;
                answer_address = 0;
            } else {
                flash_[address].assign(p + HEADER, p + len);
            }
            break;
        case 3:
        case 5:
            data.resize(4);
            put(data.data(), cmd == 3 ? 0x00010203u : SERIAL, 4);
            break;
        case 9:
            ++start_apps_;
            if (udp_) return {};
            break;
        default:
            break;
        }
        Bytes a(HEADER + data.size());
        put(a.data(), type_, 2);
        put(a.data() + 2, cmd, 2);
        put(a.data() + 4, static_cast<uint32_t>(data.size()), 2);
        put(a.data() + 6, answer_address, 4);
        put(a.data() + 10, status, 4);
        std::copy(data.begin(), data.end(), a.begin() + HEADER);
        put(a.data() + 14, packet_crc(a.data(), a.size()), 4);
        return {a};
    }

    // The image as written, 0xFF where no block was.
    Bytes image() {
        std::lock_guard<std::mutex> lock(mu_);
        Bytes out(BLOCKS * BLOCK, 0xFF);
        for (const auto &b : flash_)
            if (b.first >= FIRST && b.first - FIRST + b.second.size() <= out.size())
                std::copy(b.second.begin(), b.second.end(), out.begin() + (b.first - FIRST));
        return out;
    }
    size_t blocks_written() {
        std::lock_guard<std::mutex> lock(mu_);
        return flash_.size();
    }
    int start_apps() {
        std::lock_guard<std::mutex> lock(mu_);
        return start_apps_;
    }
    int junk() {
        std::lock_guard<std::mutex> lock(mu_);
        return junk_;
    }
    int writes_of(uint32_t address) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (uint32_t a : writes_)
            n += a == address;
        return n;
    }
    bool other_port() const { return dialect_ == Dialect::OTHER_PORT; }

  private:
    std::mutex mu_;
    Dialect dialect_;
    uint16_t type_;
    bool udp_;
    std::map<uint32_t, Bytes> flash_;
    std::vector<uint32_t> writes_;
    int start_apps_ = 0;
    int junk_ = 0;
};

int bound_socket(int kind, const std::string &addr, uint16_t port) {
    int fd = socket(AF_INET, kind, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (kind == SOCK_STREAM) listen(fd, 4);
    return fd;
}

// Serves a DialectLoader on addr: UDP port 50002 (answering from another port when its dialect
// says so) and TCP port 53983, on one thread until destroyed.
class LoaderServer {
  public:
    LoaderServer(DialectLoader &loader, const std::string &addr) : loader_(loader) {
        udp_ = bound_socket(SOCK_DGRAM, addr, 50002);
        other_ = bound_socket(SOCK_DGRAM, addr, 0);
        listener_ = bound_socket(SOCK_STREAM, addr, 53983);
        ok_ = udp_ >= 0 && other_ >= 0 && listener_ >= 0 && pipe(stop_) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~LoaderServer() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {udp_, other_, listener_, conn_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }

  private:
    void run() {
        std::vector<uint8_t> pending;
        for (;;) {
            pollfd p[4] = {{stop_[0], POLLIN, 0},
                           {udp_, POLLIN, 0},
                           {listener_, POLLIN, 0},
                           {conn_, POLLIN, 0}};
            if (poll(p, conn_ >= 0 ? 4 : 3, 1000) < 0) return;
            if (p[0].revents) return;
            uint8_t buf[4096];
            if (p[1].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n =
                    recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
                int out = loader_.other_port() ? other_ : udp_;
                if (n > 0)
                    for (const Bytes &a : loader_.answer(buf, static_cast<size_t>(n)))
                        sendto(out, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from),
                               flen);
            }
            if (p[2].revents & POLLIN) {
                if (conn_ >= 0) close(conn_);
                conn_ = accept(listener_, nullptr, nullptr);
                pending.clear();
            }
            if (conn_ >= 0 && (p[3].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(conn_, buf, sizeof buf);
                if (n <= 0) {
                    close(conn_);
                    conn_ = -1;
                    continue;
                }
                pending.insert(pending.end(), buf, buf + n);
                while (pending.size() >= HEADER) {
                    size_t size = HEADER + le(pending.data() + 4, 2);
                    if (size > HEADER + BLOCK) { // a command frame or garbage: count it, drop it
                        loader_.answer(pending.data(), pending.size());
                        pending.clear();
                        break;
                    }
                    if (pending.size() < size) break;
                    for (const Bytes &a : loader_.answer(pending.data(), size))
                        (void)!write(conn_, a.data(), a.size());
                    pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
                }
            }
        }
    }

    DialectLoader &loader_;
    int udp_ = -1, other_ = -1, listener_ = -1, conn_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
};

enum class Path { UDP, TCP, RELAY };

size_t open_slots() {
    size_t n = 0;
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        bool open = false;
        get_opened_device_info(i, nullptr, 0, &open);
        n += open;
    }
    return n;
}

bool udp_port_free() {
    sock_t s = udp_open_bound(50003);
    if (s == SOCK_NONE) return false;
    sock_release(s);
    return true;
}

// A dialect's loader on one path: UDP or TCP served by the test, or behind the simulated relay
// (which hands the boot stream to the test's loader).
class DialectRig {
  public:
    DialectRig(Dialect d, Path path)
        : addr_(testsupport::unique_loopback()),
          loader_(d, path == Path::UDP ? BOOT_TYPE_UDP1 : BOOT_TYPE_TCP4, path == Path::UDP) {
        clear_boot_target();
        if (path == Path::RELAY) {
            shell_.set_answerer([this](const uint8_t *p, size_t len) {
                std::vector<vcisim::BootWrite> out;
                for (Bytes &a : loader_.answer(p, len))
                    out.push_back({std::move(a), 0});
                return out;
            });
            relay_.set_boot_loader(&shell_);
            ok_ = relay_.start_relay(addr_);
            latch_boot_target(addr_.c_str(), "user", nullptr, SERIAL, 4);
        } else {
            testsupport::write_current_device(path == Path::UDP ? "VK100" : "S100", addr_);
            server_.reset(new LoaderServer(loader_, addr_));
            ok_ = server_->ok();
        }
    }
    ~DialectRig() {
        clear_boot_target();
        relay_.stop();
    }
    bool ok() const { return ok_; }
    DialectLoader &loader() { return loader_; }

  private:
    std::string addr_;
    DialectLoader loader_;
    vcisim::BootLoader shell_;
    vcisim::Simulator relay_;
    std::unique_ptr<LoaderServer> server_;
    bool ok_ = false;
};

struct Row {
    const char *name;
    Dialect dialect;
    int32_t want;
    bool whole; // the whole image written; else blocks before K only
};

const std::vector<Row> &rows() {
    static const std::vector<Row> r = {
        {"EchoesTheAddress", Dialect::ECHO, 0, true},
        {"AnswersZero", Dialect::ZERO, 0, true},
        {"AnswersFromAnotherPort", Dialect::OTHER_PORT, 0, true},
        {"Status13WithTheNextAddress", Dialect::NEXT13, 0, true},
        {"Status13WithAnotherAddress", Dialect::ELSEWHERE13, 13 - 101, false},
        {"ErrorStatusWithAddressZero", Dialect::REFUSED0, 5 - 101, false},
    };
    return r;
}

std::vector<std::pair<Path, size_t>> cases() {
    std::vector<std::pair<Path, size_t>> out;
    for (Path p : {Path::UDP, Path::TCP, Path::RELAY})
        for (size_t i = 0; i < rows().size(); ++i)
            if (p == Path::UDP || rows()[i].dialect != Dialect::OTHER_PORT) out.emplace_back(p, i);
    return out;
}

class LoaderDialect : public ::testing::TestWithParam<std::pair<Path, size_t>> {};

} // namespace

// Each dialect's flash: its result, the image as written, whether start-application went out,
// and no attempt waited out (a refusal is a refusal, not a time-out).
TEST_P(LoaderDialect, FlashFollowsTheLoadersAnswers) {
    Path path = GetParam().first;
    const Row &row = rows()[GetParam().second];
    DialectRig rig(row.dialect, path);
    ASSERT_TRUE(rig.ok());
    Bytes image = testsupport::random_bytes(BOOT_IMAGE_SIZE, 21);
    auto start = std::chrono::steady_clock::now();
    int32_t result = BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    DialectLoader &loader = rig.loader();
    // Over UDP start-application is not answered: it may still be on its way.
    for (int i = 0; i < 100 && row.want == 0 && loader.start_apps() == 0; ++i)
        usleep(10000);

    EXPECT_EQ(result, row.want);
    Bytes written = loader.image();
    if (row.whole) {
        EXPECT_TRUE(written == image);
        EXPECT_EQ(loader.start_apps(), 1);
    } else {
        size_t before_k = (BLOCK_K - FIRST);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + before_k, written.begin()));
        EXPECT_EQ(loader.blocks_written(), before_k / BLOCK);
        EXPECT_EQ(loader.start_apps(), 0);
        // A refused block is tried again only where the retry rule says so (datagrams).
        int tries = row.dialect == Dialect::REFUSED0 && path == Path::UDP ? 3 : 1;
        EXPECT_EQ(loader.writes_of(BLOCK_K), tries);
    }
    EXPECT_LT(ms, ATTEMPT_MS);
    EXPECT_EQ(loader.junk(), 0);
    EXPECT_EQ(open_slots(), 0u);
    printf("dialect %s/%s: result %d, %zu of %u blocks written, start-application %s, %lld ms\n",
           path == Path::UDP   ? "UDP"
           : path == Path::TCP ? "TCP"
                               : "relay",
           row.name, result, loader.blocks_written(), BLOCKS,
           loader.start_apps() ? "sent" : "not sent", ms);
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderDialect, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<std::pair<Path, size_t>> &i) {
                             Path p = i.param.first;
                             return std::string(p == Path::UDP   ? "UDP_"
                                                : p == Path::TCP ? "TCP_"
                                                                 : "Relay_") +
                                    rows()[i.param.second].name;
                         });

namespace {

// What a progress callback does at its tenth call.
struct Midway {
    enum Action { USE_THE_ID, THROW, END_THREAD, CANCEL } action;
    int calls = 0;
    int32_t version = -1, ioctl = -1, close = -1;
    bool handle = true;

    static void cb(uint8_t, void *ctx) {
        Midway &m = *static_cast<Midway *>(ctx);
        if (++m.calls != 10) return;
        switch (m.action) {
        case USE_THE_ID: { // a host thread still holding the id the flow now has
            char text[3][80];
            m.version = entry::PassThruReadVersion(0, text[0], text[1], text[2]);
            uint32_t volts = 0;
            m.ioctl = entry::PassThruIoctl(0u << 16 | 1, READ_VBATT, nullptr, &volts);
            m.close = close_device(0);
            m.handle = get_device_handle(0) != nullptr;
            break;
        }
        case THROW:
            throw std::runtime_error("host callback failed");
        case END_THREAD:
            pthread_exit(nullptr);
        case CANCEL: // acted on at the flow's next send or receive
            pthread_cancel(pthread_self());
            break;
        }
    }
};

} // namespace

// The flow's slot is not served to a host's calls on that id, nor closed by them: nothing but
// boot packets reaches the loader, and the flash completes.
TEST(BootSlot, AStaleIdUsedDuringAFlashIsRefused) {
    DialectRig rig(Dialect::ECHO, Path::TCP);
    ASSERT_TRUE(rig.ok());
    Bytes image = testsupport::random_bytes(BOOT_IMAGE_SIZE, 22);
    Midway m{Midway::USE_THE_ID};
    EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), Midway::cb, &m), 0);
    EXPECT_EQ(m.version, ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(m.ioctl, ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(m.close, ERR_INVALID_DEVICE_ID);
    EXPECT_FALSE(m.handle);
    EXPECT_EQ(rig.loader().junk(), 0);
    EXPECT_TRUE(rig.loader().image() == image);
    EXPECT_EQ(rig.loader().start_apps(), 1);
    EXPECT_EQ(open_slots(), 0u);
}

// A callback that throws, a host thread that ends inside the callback, or one cancelled inside
// the flow (forced unwinding) gives back the slot and the UDP port; the next flash works.
TEST(BootSlot, AFlowLeftByAnExceptionOrAThreadsEndGivesBackSlotAndPort) {
    DialectRig rig(Dialect::ECHO, Path::UDP);
    ASSERT_TRUE(rig.ok());
    Bytes image = testsupport::random_bytes(BOOT_IMAGE_SIZE, 23);

    Midway thrown{Midway::THROW};
    EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), Midway::cb, &thrown),
              ERR_FAILED);
    EXPECT_EQ(thrown.calls, 10);
    EXPECT_EQ(open_slots(), 0u);
    EXPECT_TRUE(udp_port_free());

    for (Midway::Action action : {Midway::END_THREAD, Midway::CANCEL}) {
        if (!testsupport::FORCED_UNWINDING) break;
        struct Job {
            Bytes *image;
            Midway m;
            bool returned;
        } job{&image, Midway{action}, false};
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void *arg) -> void * {
                          Job &j = *static_cast<Job *>(arg);
                          boot_write_flash_device(reinterpret_cast<char *>(j.image->data()),
                                                  Midway::cb, &j.m);
                          j.returned = true;
                          return nullptr;
                      },
                      &job),
                  0);
        void *exit_value = nullptr;
        pthread_join(t, &exit_value);
        EXPECT_EQ(job.m.calls, 10) << action;
        EXPECT_FALSE(job.returned) << action;
        EXPECT_EQ(exit_value, action == Midway::CANCEL ? PTHREAD_CANCELED : nullptr);
        EXPECT_EQ(open_slots(), 0u) << action;
        EXPECT_TRUE(udp_port_free()) << action;
    }

    EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr), 0);
    EXPECT_TRUE(rig.loader().image() == image);
}
