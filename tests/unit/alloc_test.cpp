// The command path allocates nothing per exchange: counted on the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "link_fixture.h"

namespace {
thread_local long t_allocations = 0;

// Out of line: inlined, GCC pairs this free() with operator new and warns of a mismatch.
[[gnu::noinline]] void release(void *p) noexcept {
    free(p);
}
} // namespace

void *operator new(size_t size) {
    ++t_allocations;
    if (void *p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void *p) noexcept {
    release(p);
}
void operator delete[](void *p) noexcept {
    release(p);
}
void operator delete(void *p, size_t) noexcept {
    release(p);
}
void operator delete[](void *p, size_t) noexcept {
    release(p);
}

class Allocations : public LinkFixture {};

TEST_F(Allocations, NonePerExchangeAtTheDefaultLogLevel) {
    open_link();
    ASSERT_EQ(g_log_level.load(), 3);
    char fw[80];
    ASSERT_EQ(com->read_version(fw), STATUS_NOERROR); // warm up
    long before = t_allocations;
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(com->read_version(fw), STATUS_NOERROR);
    EXPECT_EQ(t_allocations - before, 0);

    uint8_t resp[16];
    uint32_t elapsed = 0;
    before = t_allocations;
    for (int i = 0; i < 200; ++i) {
        uint32_t len = sizeof resp;
        ASSERT_EQ(com->send_command(0x49, nullptr, 0, resp, &len, 1000, &elapsed), STATUS_NOERROR);
    }
    EXPECT_EQ(t_allocations - before, 0);
}

// Reads and writes of messages allocate nothing once the queues and the line buffer have
// reached their size: received frames are queued without a per-frame allocation.
TEST_F(Allocations, NonePerMessageReadOrWritten) {
    vcisim::DeviceState st = sim.state();
    st.stream_frames = 8;
    sim.set_state(st);
    open_link();
    uint32_t channel = 0;
    ASSERT_EQ(com->dev_connect(CAN, 0, 500000, &channel), STATUS_NOERROR);
    std::vector<pt_msg_t> msgs(100);
    for (pt_msg_t &m : msgs) {
        m.ProtocolID = CAN;
        m.TxFlags = 0;
        m.DataSize = 12;
    }
    auto read_and_write = [&] {
        for (uint32_t per_call : {1u, 10u, 50u}) {
            uint32_t n = per_call;
            ASSERT_EQ(com->read_msgs(channel, msgs.data(), &n, 0), STATUS_NOERROR);
        }
        uint32_t n = 100;
        ASSERT_EQ(com->write_msgs(channel, msgs.data(), &n, 0), STATUS_NOERROR);
    };
    read_and_write(); // warm up
    long before = t_allocations;
    for (int i = 0; i < 100; ++i)
        read_and_write();
    EXPECT_EQ(t_allocations - before, 0);
}
