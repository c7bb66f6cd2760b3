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
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    ++t_allocations;
    return malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return operator new(size, std::nothrow);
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

#ifdef J2534VK_LP64_SO_PATH
#include <dlfcn.h>

namespace {

// The message record of hosts that declare J2534 integers unsigned long.
struct ulong_msg_t {
    unsigned long ProtocolID, RxStatus, TxFlags, Timestamp, DataSize, ExtraDataIndex;
    unsigned char Data[4128];
};
static_assert(sizeof(ulong_msg_t) == 4176, "the unsigned-long record");

template <class F> F entry(void *lib, const char *name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

} // namespace

// The unsigned-long front end translates in place (reads) or in a buffer it keeps (writes):
// no allocation per call once warm, and the messages arrive whole.
TEST_F(Allocations, NoneInTheUnsignedLongFrontEnd) {
    void *lib = dlopen(J2534VK_LP64_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open = entry<long (*)(char *, unsigned long *)>(lib, "PassThruOpen");
    auto connect = entry<long (*)(unsigned long, unsigned long, unsigned long, unsigned long,
                                  unsigned long *)>(lib, "PassThruConnect");
    auto read = entry<long (*)(unsigned long, ulong_msg_t *, unsigned long *, unsigned long)>(
        lib, "PassThruReadMsgs");
    auto write = entry<long (*)(unsigned long, ulong_msg_t *, unsigned long *, unsigned long)>(
        lib, "PassThruWriteMsgs");
    auto close = entry<long (*)(unsigned long)>(lib, "PassThruClose");
    ASSERT_TRUE(open && connect && read && write && close);

    vcisim::DeviceState st = sim.state();
    st.stream_frames = 8;
    sim.set_state(st);
    std::string name = "vk0;n" + addr;
    unsigned long device = 0, channel = 0;
    long at_open = t_allocations;
    ASSERT_EQ(open(&name[0], &device), STATUS_NOERROR);
    ASSERT_GT(t_allocations, at_open) << "the library's allocations are counted";
    ASSERT_EQ(connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    std::vector<ulong_msg_t> msgs(100);
    auto read_and_write = [&] {
        for (unsigned long per_call : {1ul, 10ul, 50ul}) {
            unsigned long n = per_call;
            for (ulong_msg_t &m : msgs)
                m.DataSize = 9999;
            ASSERT_EQ(read(channel, msgs.data(), &n, 0), STATUS_NOERROR);
            ASSERT_GE(n, 1ul);
            for (unsigned long i = 0; i < n; ++i) {
                ASSERT_EQ(msgs[i].ProtocolID, static_cast<unsigned long>(CAN)) << i;
                ASSERT_EQ(msgs[i].DataSize, 8ul) << i; // as the simulator streams them
            }
        }
        for (ulong_msg_t &m : msgs) {
            memset(&m, 0, sizeof m);
            m.ProtocolID = CAN;
            m.DataSize = 12;
        }
        unsigned long n = 100;
        ASSERT_EQ(write(channel, msgs.data(), &n, 0), STATUS_NOERROR);
        ASSERT_EQ(n, 100ul);
    };
    read_and_write(); // warm up
    long before = t_allocations;
    for (int i = 0; i < 50; ++i)
        read_and_write();
    EXPECT_EQ(t_allocations - before, 0);
    close(device);
    dlclose(lib);
}
#endif
