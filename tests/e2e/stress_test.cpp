// Many host threads on 16 open devices, with closes and reopens racing the calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <j2534vk/j2534vk.h>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vci_sim.h"

namespace {

// Accepts a status only when it lies in 0 to 38 or is one of the listed extra codes; every other
// value counts as undefined, so a race that hands back a stray or corrupted status shows up in the
// final count.
bool defined_status(int32_t s) {
    // Built once, on the first call. C++ makes the initialisation of a function-local static
    // thread-safe, which matters because six workers and the closer call this at the same time.
    static const std::set<int32_t> extra = {0x500, 0x502, 0x503, 0x504, 0x505,   0x506,   0x507,
                                            0x508, 0x509, 0x50A, 0x50B, 0x10000, 0x10001, 0x10002};
    return (s >= 0 && s <= 38) || extra.count(s);
}

} // namespace

// Sixteen simulators, each on its own loopback address, are opened once. The workers and the
// closer then address devices by index 0 to 15, so the test treats a device id as equal to its
// position in the opening order.
TEST(Stress, CallsAndClosesRaceOnSixteenDevices) {
    constexpr int DEVICES = 16;
    std::vector<std::unique_ptr<vcisim::Simulator>> sims;
    std::vector<std::string> names;
    for (int i = 0; i < DEVICES; ++i) {
        sims.push_back(std::make_unique<vcisim::Simulator>());
        std::string addr = testsupport::unique_loopback();
        ASSERT_TRUE(sims.back()->start(addr));
        names.push_back("vk0;n" + addr);
    }
    for (int i = 0; i < DEVICES; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(PassThruOpen(&names[i][0], &id), STATUS_NOERROR);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> undefined{0};
    std::atomic<long> calls{0};
    // The counters are atomic because all seven threads update them. Every call is counted,
    // including calls that return an error.
    auto check = [&](int32_t s) {
        calls++;
        if (!defined_status(s)) undefined++;
    };

    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        pt_msg_t msgs[4];
        memset(msgs, 0, sizeof msgs);
        for (pt_msg_t &m : msgs) {
            m.ProtocolID = 6;
            m.DataSize = 7;
            uint8_t d[7] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00};
            memcpy(m.Data, d, sizeof d);
        }
        while (!stop) {
            uint32_t dev = rng() % DEVICES;
            uint32_t chan = 0;
            int32_t s = PassThruConnect(dev, 6, 0, 500000, &chan);
            check(s);
            // When connect fails, for example because the closer has just closed the device, the
            // remaining calls still run on a made-up channel id with the device in the high 16
            // bits and 1 below. Device 3, for example, gives 0x30001. This makes calls on closed
            // devices race as well.
            if (s != STATUS_NOERROR) chan = (dev << 16) | 1;
            uint32_t n = 4;
            // Timeouts of 0 make reads and writes return at once, which keeps the call rate high.
            check(PassThruReadMsgs(chan, msgs, &n, 0));
            n = 2;
            check(PassThruWriteMsgs(chan, msgs, &n, 0));
            uint32_t mv = 0;
            check(PassThruIoctl(chan, 3, nullptr, &mv));
            char text[80];
            check(PassThruGetLastError(text));
            // This holds only if the text comes back NUL-terminated inside the 80-byte buffer
            // while other threads' errors interleave.
            EXPECT_LT(strlen(text), 80u);
            char fw[80];
            check(PassThruReadVersion(dev, fw, nullptr, nullptr));
            check(PassThruDisconnect(chan));
        }
    };
    // With a fixed seed, the closer closes a random device and reopens it by the same name,
    // pausing 5 ms between rounds. The reopened id is not checked.
    auto closer = [&] {
        std::mt19937 rng(99);
        while (!stop) {
            int i = static_cast<int>(rng() % DEVICES);
            check(PassThruClose(static_cast<uint32_t>(i)));
            uint32_t id = 0;
            check(PassThruOpen(&names[i][0], &id));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    std::vector<std::thread> threads;
    // Six workers use seeds 1 to 6; together with the closer they run for 3 s.
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back(worker, t + 1);
    threads.emplace_back(closer);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread &t : threads)
        t.join();

    // Requiring more than 100 calls also fails a run in which every thread stalls.
    EXPECT_EQ(undefined.load(), 0);
    EXPECT_GT(calls.load(), 100);
    // Closes every index whether or not the closer left it open, and ignores the results.
    for (uint32_t i = 0; i < DEVICES; ++i)
        PassThruClose(i);
    for (auto &s : sims)
        s->stop();
}
