// Exchanges against POSIX conditions: a peer that stops reading, signals during a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/link_kinds.h"
#include "link/transport/tcp.h"
#include "link_fixture.h"

// A peer that stops reading (its buffers full) costs each exchange its time-out, never more:
// the write that cannot finish fails like a failed send and drops the connection.
TEST(SendDeadline, PeerThatStopsReadingCostsOneTimeOut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    J2534_com com;
    com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(sv[0]));
    Bytes big(6139, 0xA5);
    uint8_t resp[2];
    uint32_t resp_len = 0, elapsed = 0;
    auto t0 = std::chrono::steady_clock::now();
    int calls = 0;
    for (; calls < 40; ++calls) {
        resp_len = sizeof resp;
        uint16_t seq = com.sequence();
        ASSERT_EQ(com.send_command(0x50, big.data(), 6139, resp, &resp_len, 100, &elapsed),
                  ERR_DEVICE_NOT_CONNECTED);
        EXPECT_NE(com.sequence(), seq);
        char text[LAST_ERROR_SIZE];
        com.copy_last_error(text, sizeof text);
        EXPECT_EQ(text, testsupport::timed_out_text());
        resp_len = sizeof resp;
        // Once a write could not finish the link has no connection: the next call fails at once.
        if (com.send_command(0x50, nullptr, 0, resp, &resp_len, 100, &elapsed) ==
                ERR_DEVICE_NOT_CONNECTED &&
            elapsed == 0)
            break;
    }
    EXPECT_LT(calls, 40);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, (calls + 1) * 2 * 100 + 500);
    close(sv[1]);
}

using SendSignals = OpenedLinkOverEach;

namespace {
void ignore_signal(int) {}
} // namespace

// Signals during a wait cut it short only to re-check the time left.
TEST_P(SendSignals, DoNotStretchTheWait) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal; // no SA_RESTART: waits return EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    vcisim::Fault silent;
    silent.kind = vcisim::Fault::NO_REPLY;
    silent.count = 1;
    sim.arm(0x49, silent);
    pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        while (!done) {
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    uint8_t resp[16];
    uint32_t resp_len = sizeof resp, elapsed = 0;
    EXPECT_EQ(com->send_command(0x49, nullptr, 0, resp, &resp_len, 300, &elapsed),
              ERR_DEVICE_NOT_CONNECTED);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    done = true;
    pest.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 600);
    EXPECT_EQ(last_error(), testsupport::timed_out_text());
}

INSTANTIATE_LINK_TESTS(SendSignals);

// The TCP wait keeps the socket's receive time-out between exchanges and sets it again only
// when the time left is shorter: a short wait before must not cut a longer one short, and a
// longer time-out set before must not stretch a shorter wait.
TEST(SendDeadline, EachWaitEndsByItsOwnDeadline) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    J2534_com com;
    com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(sv[0]));
    // The peer takes one request and answers it after delay_ms, or not at all.
    auto peer = [&](int delay_ms, bool answer) {
        return std::thread([=] {
            uint8_t req[64];
            if (recv(sv[1], req, sizeof req, 0) < 5) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            uint8_t seq = static_cast<uint8_t>(((req[3] >> 5) + 1) & 7);
            const uint8_t frame[] = {0x55, req[1], 2, static_cast<uint8_t>(seq << 5), 0, 0, 0};
            if (answer) {
                EXPECT_EQ(send(sv[1], frame, sizeof frame, 0), 7);
            }
        });
    };
    struct Row {
        uint32_t wait_ms;
        int delay_ms;
        bool answer;
        uint32_t min_ms, max_ms; // the exchange's elapsed time
    };
    const Row rows[] = {
        {50, 0, true, 0, 50},        // sets a short receive time-out
        {1000, 200, true, 150, 900}, // longer than the time-out set: still answered
        {300, 0, false, 290, 900},   // no answer: ends at its own deadline
        {1000, 0, true, 0, 500},     // the 300 ms time-out stays
        {100, 0, false, 90, 280},    // shorter than the time-out set: not stretched
    };
    for (const Row &r : rows) {
        std::thread t = peer(r.delay_ms, r.answer);
        uint8_t resp[2];
        uint32_t resp_len = sizeof resp, elapsed = 0;
        int32_t status = com.send_command(0x49, nullptr, 0, resp, &resp_len, r.wait_ms, &elapsed);
        t.join();
        EXPECT_EQ(status, r.answer ? STATUS_NOERROR : ERR_DEVICE_NOT_CONNECTED) << r.wait_ms;
        EXPECT_GE(elapsed, r.min_ms) << r.wait_ms;
        EXPECT_LE(elapsed, r.max_ms) << r.wait_ms;
    }
    close(sv[1]);
}
