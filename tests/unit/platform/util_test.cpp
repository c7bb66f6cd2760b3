// Tick counter, time-out test, CRC-32 and IPv4 resolution.
#include "platform/crc32.h"
#include "platform/resolve.h"
#include "platform/sys_error.h"
#include "platform/tick.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counts resolver calls made by the library; forwards to the real resolver.
static std::atomic<int> g_getaddrinfo_calls{0};

// Replaces getaddrinfo for the whole test program: each call bumps the counter and then goes on to
// the next definition found with RTLD_NEXT, the C library's one; if that lookup failed, the call
// returns EAI_SYSTEM.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using fn_t = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    // Looked up once, on the first call; C++ makes this function-local static initialisation
    // thread-safe.
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
    g_getaddrinfo_calls++;
    if (!real) return EAI_SYSTEM;
    return real(node, service, hints, res);
}

namespace {

// The difference is computed modulo 2^32, so 5 - 4294967290 wraps to 11 and a wrapped counter
// still gives a small elapsed time.
TEST(Tick, DiffIsModulo32Bits) {
    struct diff_case {
        uint32_t start, now, diff;
    };
    const diff_case cases[] = {
        {4294967290u, 5u, 11u},
        {0xFFFFFFFFu, 0u, 1u},
        {100u, 250u, 150u},
        {7u, 7u, 0u},
    };
    for (const diff_case &c : cases)
        EXPECT_EQ(GetTickDiff(c.start, c.now), c.diff) << c.start;
}

TEST(Tick, CountsMilliseconds) {
    uint32_t t0 = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t d = GetTickDiff(t0, GetTickCount());
    // The sleep lasts at least 30 ms, so the difference cannot be lower; the 1000 ms ceiling
    // leaves slack for a busy machine.
    EXPECT_GE(d, 30u);
    EXPECT_LT(d, 1000u);
}

TEST(TimeOut, AfterReceiveTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A 50 ms receive time-out makes the blocking recv fail with EAGAIN once no data has come in.
    struct timeval tv = {0, 50000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    char c;
    // Cleared so that IsTimeOut sees only what this recv left in errno.
    errno = 0;
    ASSERT_EQ(recv(sv[0], &c, 1, 0), -1);
    EXPECT_TRUE(IsTimeOut()) << strerror(errno);
    EXPECT_TRUE(IsTimeOut()) << "reading the error must not clear it";

    errno = 0;
    // MSG_DONTWAIT with nothing queued fails at once with EAGAIN, which counts as a time-out too.
    ASSERT_EQ(recv(sv[0], &c, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(IsTimeOut());

    // Data arrives: the receive succeeds; a peer that closed is not a time-out.
    ASSERT_EQ(send(sv[1], "z", 1, 0), 1);
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 1);
    close(sv[1]);
    errno = 0;
    // End of stream returns 0 and leaves errno at 0, so it is not a time-out.
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 0);
    EXPECT_FALSE(IsTimeOut());
    close(sv[0]);
}

TEST(TimeOut, ErrorCodes) {
    struct code_case {
        int code;
        bool timeout;
    };
    const code_case cases[] = {
        {EAGAIN, true}, {EWOULDBLOCK, true}, {ETIME, true},         {0, false},
        {EINTR, false}, {ECONNRESET, false}, {ECONNREFUSED, false},
    };
    for (const code_case &c : cases) {
        errno = c.code;
        EXPECT_EQ(IsTimeOut(), c.timeout) << c.code;
        // IsTimeOut only reads errno and never resets it.
        EXPECT_EQ(errno, c.code);
    }
}

uint32_t crc_of(const std::string &s) {
    return CRC32_CalcCRCBlock(reinterpret_cast<const uint8_t *>(s.data()),
                              static_cast<uint32_t>(s.size()));
}

TEST(Crc32, KnownValues) {
    // An empty string and a null pointer with length 0 give the same result.
    EXPECT_EQ(crc_of(""), 0u);
    EXPECT_EQ(CRC32_CalcCRCBlock(nullptr, 0), 0u);
    // The standard CRC-32 check value for "123456789".
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc_of("abc"), 0x352441C2u);
    EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(crc_of(std::string(1, '\0')), 0xD202EF8Du);
}

// The fast computations against a bit-at-a-time one, at every length and alignment that
// crosses the tables' 16-byte groups, and at lengths either side of the folded 64-byte blocks.
TEST(Crc32, FastEqualsBitwise) {
    // Reference CRC-32 over the reflected polynomial 0xEDB88320, starting from all ones and
    // inverting the result, one bit per step.
    auto bitwise = [](const uint8_t *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    // A seeded, repeatable buffer; 4200 bytes covers the largest case, offset 7 plus 4100.
    std::vector<uint8_t> bytes = testsupport::random_bytes(4200, 21);
    std::vector<size_t> lengths;
    // Lengths 0 to 40 one by one, then 77, 114, 151 and 188 in steps of 37.
    for (size_t n = 0; n <= 200; n += (n < 40 ? 1 : 37))
        lengths.push_back(n);
    for (size_t n : {63, 64, 65, 79, 80, 127, 128, 129, 143, 191, 192, 1042, 4096, 4100})
        lengths.push_back(n);
    // Start offsets 0 to 7 put the data at every alignment modulo 8.
    for (size_t at = 0; at < 8; ++at)
        for (size_t n : lengths)
            ASSERT_EQ(CRC32_CalcCRCBlock(bytes.data() + at, static_cast<uint32_t>(n)),
                      bitwise(bytes.data() + at, n))
                << at << " " << n;
    // A field left out splits the block: the second part goes on from the first's value.
    auto without = [&](size_t from, size_t n) {
        std::vector<uint8_t> v(bytes.begin(), bytes.begin() + static_cast<long>(n));
        v.erase(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + 4));
        return bitwise(v.data(), v.size());
    };
    for (size_t from : {14, 100, 1000})
        EXPECT_EQ(CRC32_CalcCRCBlockWithPos(bytes.data(), 1042, bytes.data() + from),
                  without(from, 1042))
            << from;
}

TEST(Crc32, SkipsFourByteField) {
    uint8_t buf[12];
    for (int i = 0; i < 12; ++i)
        buf[i] = static_cast<uint8_t>(0x11 * (i + 1));
    auto crc_without = [&](int from, int count) {
        std::vector<uint8_t> v(buf, buf + 12);
        // The erased range is clamped to the buffer end, so a field at 10 removes only 2 bytes.
        v.erase(v.begin() + from, v.begin() + std::min(12, from + count));
        return CRC32_CalcCRCBlock(v.data(), static_cast<uint32_t>(v.size()));
    };

    struct pos_case {
        int offset;
        int from, count; // bytes left out of the plain CRC
    };
    const pos_case cases[] = {
        {4, 4, 4},   // bytes 0..3 + 8..11
        {0, 0, 4},   // field first
        {8, 8, 4},   // field last
        {10, 10, 4}, // field runs past the end: only 10 bytes enter
    };
    for (const pos_case &c : cases) {
        uint32_t want = crc_without(c.from, c.count);
        EXPECT_EQ(CRC32_CalcCRCBlockWithPos(buf, 12, buf + c.offset), want) << c.offset;
        // The field's own content does not matter (a sender fills it in afterwards).
        uint8_t copy[12];
        memcpy(copy, buf, 12);
        // The fill is clamped the same way: at offset 10 only 2 bytes are overwritten.
        memset(copy + c.offset, 0xA5, static_cast<size_t>(std::min(4, 12 - c.offset)));
        EXPECT_EQ(CRC32_CalcCRCBlockWithPos(copy, 12, copy + c.offset), want) << c.offset;
    }

    // A field pointer outside the bytes changes nothing.
    uint32_t full = CRC32_CalcCRCBlock(buf, 12);
    uint8_t other[4] = {};
    // Null, one past the end, and a pointer into another array all lie outside buf[0..11].
    const uint8_t *outside[] = {nullptr, buf + 12, other};
    for (const uint8_t *p : outside)
        EXPECT_EQ(CRC32_CalcCRCBlockWithPos(buf, 12, p), full);
    // Nor does a field beyond the given length.
    EXPECT_EQ(CRC32_CalcCRCBlockWithPos(buf, 6, buf + 8), CRC32_CalcCRCBlock(buf, 6));
}

TEST(ResolveIpv4, DottedAddressWithoutResolver) {
    struct addr_case {
        const char *text;
        uint32_t host_order;
    };
    const addr_case cases[] = {
        {"127.0.0.5", 0x7F000005u},
        {"192.168.1.3", 0xC0A80103u},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
    };
    for (const addr_case &c : cases) {
        int before = g_getaddrinfo_calls.load();
        // Preset to a known value so that a call leaving addr untouched would fail the comparison.
        uint32_t addr = 0x12345678u;
        ASSERT_TRUE(resolve_ipv4(c.text, &addr)) << c.text;
        // The result is in network byte order, hence htonl of the host-order constant.
        EXPECT_EQ(addr, htonl(c.host_order)) << c.text;
        // A dotted address has to be parsed without any getaddrinfo call.
        EXPECT_EQ(g_getaddrinfo_calls.load(), before) << c.text << " went to the resolver";
    }
    uint32_t addr = 0;
    EXPECT_FALSE(resolve_ipv4(nullptr, &addr));
    EXPECT_FALSE(resolve_ipv4("127.0.0.1", nullptr));
}

TEST(ResolveIpv4, HostNames) {
    // The resolver results depend on the hosts setup of the test namespace, so elsewhere the test
    // is skipped.
    if (!testsupport::in_test_netns())
        GTEST_SKIP() << "resolver cases run only in the test namespace";
    uint32_t addr = 0xFFFFFFFFu;
    EXPECT_FALSE(resolve_ipv4("no-such-host.invalid", &addr));
    EXPECT_EQ(addr, 0xFFFFFFFFu) << "left untouched on failure";

    // Answered from the hosts file; an IPv4 address, never the IPv6 one.
    int before = g_getaddrinfo_calls.load();
    ASSERT_TRUE(resolve_ipv4("localhost", &addr));
    EXPECT_EQ(addr, htonl(0x7F000001u));
    // Unlike the dotted addresses, a host name has to go through getaddrinfo.
    EXPECT_GT(g_getaddrinfo_calls.load(), before);
}

} // namespace
