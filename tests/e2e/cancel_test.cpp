// A host thread cancelled, or ended by pthread_exit, inside a call: the thread unwinds through
// the library, the process lives, and what the call held is free for the next call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <j2534vk/j2534vk.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim_boot.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t IMAGE_SIZE = 0x70000;
constexpr uint16_t LOADER_UDP = 0xFF01, LOADER_TCP = 0xFF04;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Joins a thread that must have been cancelled or have exited through the library.
void expect_ended_early(pthread_t thread, void *want) {
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, want);
}

struct Read {
    uint32_t channel;
    std::atomic<bool> started{false};
    int32_t status = -1;
};

void *read_for_3s(void *arg) {
    auto *r = static_cast<Read *>(arg);
    PASSTHRU_MSG msg{};
    uint32_t n = 1;
    r->started = true;
    r->status = PassThruReadMsgs(r->channel, &msg, &n, 3000);
    return nullptr;
}

TEST(Cancel, ReadMsgsWaitingForTrafficUnwindsAndFreesTheDevice) {
    if (!testsupport::FORCED_UNWINDING) GTEST_SKIP() << "no forced unwinding under ASan";
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    uint32_t dev = 0, chan = 0;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);

    Read r;
    r.channel = chan;
    pthread_t thread;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(pthread_create(&thread, nullptr, read_for_3s, &r), 0);
    while (!r.started)
        usleep(1000);
    usleep(300000);
    pthread_cancel(thread);
    expect_ended_early(thread, PTHREAD_CANCELED);
    EXPECT_LT(seconds_since(start), 2.5);
    EXPECT_EQ(r.status, -1); // never returned

    // The link's lock and its slot were let go: the close does not hang, the next open and a
    // read on it work.
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
    PASSTHRU_MSG msg{};
    uint32_t n = 1;
    EXPECT_EQ(PassThruReadMsgs(chan, &msg, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
    EXPECT_LT(seconds_since(start), 5.0);
}

struct Open {
    std::string name;
    std::atomic<bool> started{false};
    uint32_t id = 99;
};

void *open_device(void *arg) {
    auto *o = static_cast<Open *>(arg);
    o->started = true;
    PassThruOpen(&o->name[0], &o->id);
    return nullptr;
}

int count_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Cancels an open of name after 300 ms; the open's socket is closed on the way out.
void cancel_open(const std::string &name) {
    int descriptors = count_descriptors();
    Open o;
    o.name = name;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, open_device, &o), 0);
    while (!o.started)
        usleep(1000);
    usleep(300000);
    pthread_cancel(thread);
    expect_ended_early(thread, PTHREAD_CANCELED);
    EXPECT_EQ(o.id, 99u);
    EXPECT_EQ(count_descriptors(), descriptors);
}

// Opens cancelled while they connect to an address where nothing answers, and while they wait
// for a VCI that took the connection and never answers: their sockets are closed, their slots
// and the device's name are free again, so the next open of that device works.
TEST(Cancel, OpenWaitingForTheVciFreesItsSlotAndSocket) {
    if (!testsupport::FORCED_UNWINDING) GTEST_SKIP() << "no forced unwinding under ASan";
    const char *blackhole = getenv("J2534VK_BLACKHOLE");
    ASSERT_NE(blackhole, nullptr) << "run inside scripts/netns-run";
    cancel_open(std::string("vk0;n") + blackhole);

    std::string addr = testsupport::unique_loopback();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53983);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::string name = "vk0;n" + addr;
    cancel_open(name);
    close(listener);

    vcisim::Simulator sim;
    ASSERT_TRUE(sim.start(addr));
    uint32_t dev = 99;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    EXPECT_EQ(dev, 0u); // the lowest slot, which both cancelled opens had taken
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
}

void *close_device(void *arg) {
    PassThruClose(*static_cast<uint32_t *>(arg));
    return nullptr;
}

// A close cancelled while the VCI keeps its answer back: the slot is free for the next open.
TEST(Cancel, CloseWaitingForTheVciFreesTheSlot) {
    if (!testsupport::FORCED_UNWINDING) GTEST_SKIP() << "no forced unwinding under ASan";
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    uint32_t dev = 99;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    vcisim::Fault silent;
    silent.kind = vcisim::Fault::NO_REPLY;
    sim.arm(0x55, silent); // the close command
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, close_device, &dev), 0);
    usleep(300000);
    pthread_cancel(thread);
    expect_ended_early(thread, PTHREAD_CANCELED);
    sim.clear_faults();

    uint32_t again = 99;
    ASSERT_EQ(PassThruOpen(&name[0], &again), STATUS_NOERROR);
    EXPECT_EQ(again, dev);
    EXPECT_EQ(PassThruClose(again), STATUS_NOERROR);
}

enum class Stop { CANCEL_IN_PROGRESS, CANCEL_IN_WAIT, EXIT_IN_PROGRESS };

struct Flash {
    Stop stop;
    std::vector<uint8_t> image;
    std::atomic<int> calls{0};
    std::atomic<bool> started{false};
    pthread_t self;
    int32_t status = -1;
};

void on_progress(uint8_t, void *context) {
    auto *f = static_cast<Flash *>(context);
    if (++f->calls != 3) return;
    if (f->stop == Stop::CANCEL_IN_PROGRESS) {
        pthread_cancel(f->self);
        pthread_testcancel();
    } else if (f->stop == Stop::EXIT_IN_PROGRESS) {
        pthread_exit(reinterpret_cast<void *>(7));
    }
}

void *flash(void *arg) {
    auto *f = static_cast<Flash *>(arg);
    f->started = true;
    f->status = BootWriteFlash(reinterpret_cast<char *>(f->image.data()), on_progress, f);
    return nullptr;
}

// Cancelled from its progress callback or while it waits for a loader that stopped
// answering, or ended by pthread_exit in the callback: the flow gives back its slot and its
// socket, so the next flash and the next open work.
TEST(Cancel, BootWriteFlashUnwindsAndTheNextFlashAndOpenWork) {
    if (!testsupport::FORCED_UNWINDING) GTEST_SKIP() << "no forced unwinding under ASan";
    struct Case {
        Stop stop;
        uint16_t loader;
        void *result;
    } cases[] = {
        {Stop::CANCEL_IN_PROGRESS, LOADER_UDP, PTHREAD_CANCELED},
        {Stop::CANCEL_IN_WAIT, LOADER_TCP, PTHREAD_CANCELED},
        {Stop::EXIT_IN_PROGRESS, LOADER_TCP, reinterpret_cast<void *>(7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stop));
        std::string addr = testsupport::unique_loopback();
        testsupport::write_current_device(c.loader == LOADER_UDP ? "VK100" : "S100", addr);
        vcisim::BootLoader loader;
        vcisim::BootState st;
        st.type = c.loader;
        loader.set_state(st);
        ASSERT_TRUE(loader.start(addr));
        if (c.stop == Stop::CANCEL_IN_WAIT) {
            vcisim::BootFault stall;
            stall.kind = vcisim::BootFault::STALL;
            loader.arm(stall);
        }
        Flash f;
        f.stop = c.stop;
        f.image = testsupport::random_bytes(IMAGE_SIZE, 3);
        ASSERT_EQ(pthread_create(&f.self, nullptr, flash, &f), 0);
        if (c.stop == Stop::CANCEL_IN_WAIT) {
            while (!f.started)
                usleep(1000);
            usleep(500000);
            pthread_cancel(f.self);
        }
        expect_ended_early(f.self, c.result);
        EXPECT_EQ(f.status, -1); // never returned
        loader.clear_faults();

        std::vector<uint8_t> image = testsupport::random_bytes(IMAGE_SIZE, 4);
        EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr), 0);
        loader.stop();
    }
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    uint32_t dev = 0;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
}

} // namespace
