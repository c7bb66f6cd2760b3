// The exchange with the VCI over TCP: exact frames, statuses, texts and faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "link/transport/tcp.h"
#include "link_fixture.h"

using vcisim::Fault;

namespace {

// The simulator has no handler for this command, so each exchange with it ends in
// ERR_NOT_SUPPORTED. That gives a request that reaches the VCI, is answered, and leaves a
// predictable text.
constexpr uint8_t CMD_UNHANDLED = 0x50; // a command the simulator does not know
constexpr uint8_t CMD_CONFIG_READ = 0x70;

// Builds a fault of the given kind for the simulator to arm on a command. The count defaults to 1.
Fault fault(Fault::Kind kind, int count = 1) {
    Fault f;
    f.kind = kind;
    f.count = count;
    return f;
}

} // namespace

// Runs once per link kind through the parameter. SetUp opens the link, so every test starts after
// the opening frame has been sent with sequence 0.
class SendCommand : public LinkFixture, public ::testing::WithParamInterface<Link> {
  protected:
    Link kind() const override { return GetParam(); }
    bool read_as_tcp() const override { return true; }

    void SetUp() override {
        LinkFixture::SetUp();
        open_link();
    }

    // Resets resp_len to the full capacity on each call, because send_command writes the received
    // length back through it. Zeroes resp so bytes left from an earlier reply cannot satisfy a
    // check. An empty request is passed as a null pointer with length 0.
    int32_t send(uint8_t cmd, const Bytes &req, uint32_t timeout = 1000) {
        resp_len = sizeof resp;
        memset(resp, 0, sizeof resp);
        return com->send_command(cmd, req.empty() ? nullptr : req.data(),
                                 static_cast<uint32_t>(req.size()), resp, &resp_len, timeout,
                                 &elapsed);
    }

    // Counts the frames the simulator received with this command, for example the 0x5C text
    // fetches.
    size_t count_cmd(uint8_t cmd) {
        size_t n = 0;
        for (const vcisim::Request &r : sim.requests())
            n += r.cmd == cmd;
        return n;
    }

    uint8_t resp[16];
    uint32_t resp_len = 0;
    uint32_t elapsed = 0;
};

// The open frame carries sequence 0, so sequence() reads 1 afterwards. It is the number the next
// request will carry.
TEST_P(SendCommand, OpenFrameThenFramesCarryTheSequenceCounter) {
    std::vector<vcisim::Request> reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].frame, (Bytes{0x55, 0x54, 0x00, 0x00, 0x00}));
    EXPECT_EQ(com->sequence(), 1);

    EXPECT_EQ(send(0x49, {}), STATUS_NOERROR);
    EXPECT_EQ(send(0x49, {}), STATUS_NOERROR);
    ASSERT_EQ(com->sequence(), 3);
    Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two more exchanges bring the sequence to 3. This request is therefore framed as 0x55, the
    // command, length 8, then 3 << 5 = 0x60 in the byte that holds the sequence, then the payload
    // and one trailing byte.
    EXPECT_EQ(send(CMD_UNHANDLED, payload), ERR_NOT_SUPPORTED);
    reqs = sim.requests();
    Bytes expected = {0x55, CMD_UNHANDLED, 0x08, 0x60, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
    EXPECT_EQ(reqs.back().frame, expected);
    EXPECT_EQ(com->sequence(), 4);
    EXPECT_EQ(last_error(), "ERR_NOT_SUPPORTED");
}

TEST_P(SendCommand, RequestSizeLimit) {
    // 6139 payload bytes plus the 4 header bytes and 1 trailing byte make the 6144-byte frame
    // checked below. The length's high bits share byte 3 with the sequence: 6139 >> 8 = 23, ORed
    // with 1 << 5 for sequence 1.
    Bytes largest(6139, 0xA5);
    EXPECT_EQ(send(CMD_UNHANDLED, largest), ERR_NOT_SUPPORTED);
    ASSERT_TRUE(sim.wait_requests(2, 1000));
    EXPECT_EQ(sim.requests().back().frame.size(), 6144u);
    EXPECT_EQ(sim.requests().back().frame[3], static_cast<uint8_t>((6139 >> 8) | (1 << 5)));

    Bytes too_big(6140, 0xA5);
    uint16_t seq = com->sequence();
    // One byte over the limit is refused before anything is written. The elapsed time stays 0, the
    // sequence does not advance, and the simulator still holds only the open frame and the
    // previous request.
    EXPECT_EQ(send(CMD_UNHANDLED, too_big), ERR_FAILED);
    EXPECT_EQ(last_error(), "req_size 6140 exceeds buffer limit 6139");
    EXPECT_EQ(elapsed, 0u);
    EXPECT_EQ(com->sequence(), seq);
    EXPECT_EQ(sim.requests().size(), 2u);
    EXPECT_TRUE(logged("E j0 req_size 6140 exceeds buffer limit 6139"));
}

// Status words and what they leave: the returned status and the link's text.
TEST_P(SendCommand, StatusWordsMapToStatusesAndTexts) {
    struct Row {
        uint16_t word;
        int32_t status;
        const char *text;
    };
    const Row rows[] = {
        {0x001A, ERR_INVALID_DEVICE_ID, "ERR_INVALID_DEVICE_ID"},
        {0x1001, static_cast<int32_t>(ERR_NO_CONNECTION_ESTABLISHED),
         "ERR_NO_CONNECTION_ESTABLISHED"},
        {0x1000, static_cast<int32_t>(ERR_ADDRESS_NOT_CLAIMED), "ERR_ADDRESS_NOT_CLAIMED"},
        {0x0504, J2534_EXT_ERR_INTERNAL, "J2534_EXT_ERR_INTERNAL"},
        {0x0022, ERR_OPEN_FAILED, "Unknown error: 34"},
        {0x0012, 18, "Unknown error: 18"},
        {0x0501, 0x501, "Unknown error: 1281"},
    };
    // Named status words set the code's name as the text and write no log line. Unnamed ones give
    // "Unknown error: N" with N in decimal, for example 0x0501 = 1281. In this run 0x0022 returns
    // ERR_OPEN_FAILED but still gets the unknown-error text.
    for (const Row &row : rows) {
        sim.arm(0x41, status(row.word));
        EXPECT_EQ(send(0x41, {}), row.status) << std::hex << row.word;
        EXPECT_EQ(last_error(), row.text) << std::hex << row.word;
    }
    EXPECT_TRUE(logged("E j0 Unknown error: 34"));
    EXPECT_FALSE(logged("E j0 ERR_INVALID_DEVICE_ID")); // named codes write no line
    // None of these statuses is ERR_FAILED, so no text fetch (0x5C) is sent to the VCI.
    EXPECT_EQ(count_cmd(0x5C), 0u);

    // A later success leaves the text alone.
    EXPECT_EQ(send(0x49, {}), STATUS_NOERROR);
    // The text left by the last row, 0x0501, survives the successful exchange.
    EXPECT_EQ(last_error(), "Unknown error: 1281");
}

// An ERR_FAILED status makes the link send 0x5C with no payload and take the VCI's text as its
// own. The 0x40 in that frame is sequence 2, the request after the failing one.
TEST_P(SendCommand, FailedStatusFetchesTheVciText) {
    vcisim::DeviceState st = sim.state();
    st.last_error_text = "Hello";
    sim.set_state(st);
    sim.arm(0x49, status(ERR_FAILED));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), "Hello");
    EXPECT_EQ(sim.requests().back().frame, (Bytes{0x55, 0x5C, 0x00, 0x40, 0x00}));

    // A 300-character text is kept as its first 124 characters.
    st.last_error_text = std::string(300, 'x');
    sim.set_state(st);
    sim.arm(0x49, status(ERR_FAILED));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), std::string(124, 'x'));

    // An empty VCI text falls back to the status name.
    st.last_error_text = "";
    sim.set_state(st);
    sim.arm(0x49, status(ERR_FAILED));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), "ERR_FAILED");

    // The text is taken whatever status word its answer carries.
    sim.arm(0x49, status(ERR_FAILED));
    // The answer's leading status word is non-zero, yet the text "abc" is still used.
    sim.arm(0x5C, answer({0x07, 0x00, 0x03, 0x00, 'a', 'b', 'c'}));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), "abc");

    // A VCI that does not answer 0x5C leaves the frame layer's time-out text.
    sim.arm(0x49, status(ERR_FAILED));
    sim.arm(0x5C, fault(Fault::NO_REPLY));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), testsupport::timed_out_text());
    // The failed 0x5C fetch is logged with its own error code; only the start of the line is
    // fixed, so it is matched as a prefix.
    bool found = false;
    for (const std::string &l : log_lines())
        found |= l.rfind("E j0 getlasterr > err:8 ", 0) == 0;
    EXPECT_TRUE(found);
}

// CONFIG_READ is exempt from the automatic fetch. A failure there sends no 0x5C and leaves the
// text empty. An empty answer still succeeds with a length of 0.
TEST_P(SendCommand, ServiceCommandsGetNoAutomaticText) {
    sim.arm(CMD_CONFIG_READ, answer({}));
    EXPECT_EQ(send(CMD_CONFIG_READ, {}), STATUS_NOERROR);
    EXPECT_EQ(resp_len, 0u);
    sim.arm(CMD_CONFIG_READ, status(ERR_FAILED));
    EXPECT_EQ(send(CMD_CONFIG_READ, {}), ERR_FAILED);
    EXPECT_EQ(count_cmd(0x5C), 0u);
    EXPECT_EQ(last_error(), "");
}

TEST_P(SendCommand, ShortAndOversizedResponses) {
    // One byte cannot hold the leading two-byte status word.
    sim.arm(0x49, answer({0x00}));
    EXPECT_EQ(send(0x49, {}), ERR_FAILED);
    EXPECT_EQ(last_error(), "short response: 1 bytes");

    // The first two bytes are a zero status; the other 98 are filler. The caller offers only 2
    // bytes: the exchange still succeeds and reports the full 100-byte length, but only 2 bytes
    // are copied and the rest of the array is untouched.
    Bytes big(100, 0x11);
    big[0] = big[1] = 0;
    sim.arm(0x49, answer(big));
    uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t len = 2;
    EXPECT_EQ(com->send_command(0x49, nullptr, 0, two, &len, 1000, &elapsed), STATUS_NOERROR);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(two[1], 0x00);
    EXPECT_EQ(two[2], 0xEE); // nothing past the capacity
    EXPECT_TRUE(logged("E j0 response overflow: recive_len=100 > res_size=2"));
}

// Faults that still end in a good answer.
TEST_P(SendCommand, ReplyShapesThatStillComplete) {
    // Each fault reshapes one reply: split into two writes 30 ms apart, sent a byte at a time,
    // preceded by junk that itself contains the 0x55 start byte, or simply delayed. All of them
    // must still parse as the normal answer.
    Fault split = fault(Fault::SPLIT);
    split.split_at = 4;
    split.delay_ms = 30;
    Fault bytes = fault(Fault::BYTE_BY_BYTE);
    bytes.delay_ms = 2;
    Fault garbage = fault(Fault::GARBAGE_FIRST);
    garbage.raw = {0x00, 0x13, 0x55, 0x20, 0xFF};
    Fault delay = fault(Fault::DELAY);
    delay.delay_ms = 50;
    // The plain exchange before arming shows that the link is in step before each fault. The
    // sequence is checked modulo 7, the wrap the link's counter follows.
    for (const Fault &f : {split, bytes, garbage, delay}) {
        EXPECT_EQ(send(0x49, {}), STATUS_NOERROR) << f.kind;
        sim.arm(0x49, f);
        uint16_t seq = com->sequence();
        EXPECT_EQ(send(0x49, {}), STATUS_NOERROR) << f.kind;
        EXPECT_EQ(resp_len, 12u) << f.kind;
        EXPECT_EQ(resp[2], 0x2B) << f.kind;
        EXPECT_EQ(com->sequence(), (seq + 1) % 7) << f.kind;
    }
}

TEST_P(SendCommand, WrongSequenceOrSilenceTimesOutAndAdvances) {
    // A reply with the wrong sequence is ignored, so both kinds end only at the 300 ms deadline.
    // The 290 ms lower bound allows for clock granularity, while the reported elapsed time must
    // reach the full 300.
    for (Fault::Kind kind : {Fault::WRONG_SEQ, Fault::NO_REPLY}) {
        sim.arm(0x49, fault(kind));
        uint16_t seq = com->sequence();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(send(0x49, {}, 300), ERR_DEVICE_NOT_CONNECTED);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        EXPECT_GE(ms.count(), 290);
        EXPECT_LT(ms.count(), 600); // the wait does not overrun by a socket receive time-out
        EXPECT_GE(elapsed, 300u);
        EXPECT_EQ(last_error(), testsupport::timed_out_text());
        // The sequence advances even for a timed-out exchange, and the next plain exchange
        // succeeds, so the link stays in step.
        EXPECT_EQ(com->sequence(), (seq + 1) % 7);
        // The link is still usable.
        EXPECT_EQ(send(0x49, {}), STATUS_NOERROR);
    }
}

TEST_P(SendCommand, MismatchedCommandIsDroppedWhileWaiting) {
    // A well-formed answer to another command with the right sequence number.
    Fault raw = fault(Fault::RAW);
    // sequence() is the number the request will carry, and the reply carries one more, as the peer
    // in the POSIX test computes. So this frame matches in everything but its command byte.
    uint8_t seq_bits = static_cast<uint8_t>((com->sequence() + 1) << 5);
    raw.raw = {0x55, 0x41, 0x02, seq_bits, 0x00, 0x00, 0x00};
    sim.arm(0x49, raw);
    EXPECT_EQ(send(0x49, {}, 300), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("W j0 CMD mismatch: expected 0x49, got 0x41 - discarding"));
}

TEST_P(SendCommand, OversizedAnnouncementIsDiscarded) {
    Fault raw = fault(Fault::RAW);
    uint8_t seq_bits = static_cast<uint8_t>((com->sequence() + 1) << 5);
    // The length reads 0x01 + (0x18 << 8) = 1 + 6144 = 6145, one over the 6144-byte buffer, so the
    // frame is logged and dropped and the wait runs out.
    raw.raw = {0x55, 0x49, 0x01, static_cast<uint8_t>(0x18 | seq_bits)}; // 6145
    sim.arm(0x49, raw);
    EXPECT_EQ(send(0x49, {}, 300), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("W j0 recive_len=6145 > buffer 6144 - discarding"));
}

TEST_P(SendCommand, DroppedConnectionLeavesTheLinkWithoutSocket) {
    if (GetParam() == Link::SERIAL)
        GTEST_SKIP() << "a port does not drop; its close is SerialLink's";
    if (GetParam() == Link::BLE)
        GTEST_SKIP() << "a BLE link does not see its VCI go: the exchanges time out";
    // After the drop the link has no socket. The next exchange fails at once with elapsed 0 and
    // sends nothing, and closing sends no goodbye frame.
    sim.arm(0x49, fault(Fault::DROP));
    EXPECT_EQ(send(0x49, {}), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), testsupport::reset_text());
    size_t before = sim.requests().size();
    EXPECT_EQ(send(0x49, {}), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(elapsed, 0u);
    EXPECT_EQ(sim.requests().size(), before);

    // Closing now sends nothing and writes the 0 ms line.
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    EXPECT_EQ(sim.requests().size(), before);
    EXPECT_TRUE(logged("I j0 close > ok 0ms"));
}

TEST_P(SendCommand, CloseSaysGoodbyeEvenToASilentVci) {
    if (GetParam() == Link::SERIAL)
        GTEST_SKIP() << "the serial close and its line are SerialLink's";
    // Close sends its frame (0x20 = sequence 1, the first request after open) and reports success
    // even though the VCI never answers. The BLE link logs under its own name.
    sim.arm(0x55, fault(Fault::NO_REPLY));
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    std::vector<vcisim::Request> reqs = sim.requests();
    EXPECT_EQ(reqs.back().frame, (Bytes{0x55, 0x55, 0x00, 0x20, 0x00}));
    EXPECT_TRUE(
        logged_prefix(GetParam() == Link::BLE ? "I j0 close_ble > ok 10" : "I j0 close > ok 10"));
}

INSTANTIATE_LINK_TESTS(SendCommand);
