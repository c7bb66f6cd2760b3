// Response parser fed bytes in chunks, without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "link/frame_reader.h"

namespace {

// Builds a response frame: the 0x55 marker, the command, the low length byte, then a byte holding
// length bits 8..12 in its low five bits and the sequence in its top three, the payload, and a
// closing 0x00 unless trailer is false; a 2-byte payload with sequence 1 gives 55 cmd 02 20 xx xx
// 00.
std::vector<uint8_t> frame(uint8_t cmd, uint8_t seq, const std::vector<uint8_t> &payload,
                           bool trailer = true) {
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 5);
    f.push_back(0x55);
    f.push_back(cmd);
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<uint8_t>(((payload.size() >> 8) & 0x1F) | (seq << 5)));
    for (uint8_t b : payload)
        f.push_back(b);
    if (trailer) f.push_back(0x00);
    return f;
}

// The size is cast to uint16_t, so a chunk must stay under 65536 bytes; the result is the reader's
// state after the whole chunk.
int feed(FrameReader &c, const std::vector<uint8_t> &bytes) {
    return c.feed(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

} // namespace

// Each row: bytes fed one chunk after another, state after each chunk.
struct ParserRow {
    const char *what;
    std::vector<std::vector<uint8_t>> chunks;
    // One expected state per chunk, checked in order; the test asserts both lists have the same
    // length.
    std::vector<int> states;
};

// Each row gets a fresh reader, whose next accepted sequence is 1: 0x20 in the fourth byte is
// sequence 1 with length high bits 0, while 0x40 is sequence 2 and is dropped.
TEST(FrameParser, StateTable) {
    const std::vector<ParserRow> rows = {
        {"garbage is skipped", {{0x01, 0x02, 0xFF}}, {RX_WAIT_MARKER}},
        {"marker", {{0x55}}, {RX_CMD}},
        {"command outside 0x41..0x7E drops back", {{0x55, 0x40}}, {RX_WAIT_MARKER}},
        {"command 0x7F drops back", {{0x55, 0x7F}}, {RX_WAIT_MARKER}},
        {"55 55 starts a frame whose command is 0x55", {{0x55, 0x55}}, {RX_LEN_LO}},
        {"length low", {{0x55, 0x49, 0x02}}, {RX_LEN_HI}},
        {"right sequence goes on to the payload", {{0x55, 0x49, 0x02, 0x20}}, {RX_PAYLOAD}},
        {"wrong sequence drops the frame", {{0x55, 0x49, 0x02, 0x40}}, {RX_WAIT_MARKER}},
        {"empty payload waits for one more byte",
         {{0x55, 0x49, 0x00, 0x20}, {0x00}},
         {RX_CHECK, RX_DONE}},
        {"payload end waits for the trailer",
         {{0x55, 0x49, 0x02, 0x20, 0x00, 0x00}, {0x00}},
         {RX_CHECK, RX_DONE}},
        {"payload split over chunks",
         {{0x55, 0x49, 0x02, 0x20, 0x00}, {0x00, 0x00}},
         {RX_PAYLOAD, RX_DONE}},
    };
    for (const ParserRow &row : rows) {
        FrameReader c;
        ASSERT_EQ(row.chunks.size(), row.states.size()) << row.what;
        for (size_t i = 0; i < row.chunks.size(); ++i)
            EXPECT_EQ(feed(c, row.chunks[i]), row.states[i]) << row.what << ", chunk " << i;
    }
}

TEST(FrameParser, EveryChunkingGivesTheSamePayload) {
    std::vector<uint8_t> payload = {0x00, 0x00, 0x2B, 0x1A, 0xB3, 0x04,
                                    0x00, 0x00, 0x59, 0x01, 0x00, 0x00};
    // 0x55 then 0x20 is a marker followed by a command below 0x41, so the reader must fall back
    // and still find the real marker that follows.
    std::vector<uint8_t> bytes = {0x13, 0x55, 0x20}; // garbage and a false start first
    std::vector<uint8_t> f = frame(0x49, 1, payload);
    bytes.insert(bytes.end(), f.begin(), f.end());
    // The input is 20 bytes (3 noise, 4 header, 12 payload, 1 trailer), so every chunk size from 1
    // to 20 is tried.
    for (size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
        FrameReader c;
        c.expect(0x49);
        int state = RX_WAIT_MARKER;
        // Stops once the frame is done; a loop that went on would feed bytes the reader ignores
        // until reset.
        for (size_t off = 0; off < bytes.size() && state != RX_DONE; off += chunk) {
            size_t n = std::min(chunk, bytes.size() - off);
            state = c.feed(bytes.data() + off, static_cast<uint16_t>(n));
        }
        ASSERT_EQ(state, RX_DONE) << "chunk " << chunk;
        ASSERT_EQ(c.length(), payload.size());
        EXPECT_EQ(std::vector<uint8_t>(c.payload(), c.payload() + payload.size()), payload);
        EXPECT_EQ(c.sequence(), 1);
    }
}

TEST(FrameParser, SequenceWrapsFromSixToZero) {
    FrameReader c;
    for (int i = 0; i < 7; ++i) {
        // The stored sequence runs 0..6 and the accepted frame number is one above it, so frames
        // 1..7 are fed and the last wraps the stored value to 0.
        uint8_t expected_seq = static_cast<uint8_t>(c.sequence() + 1);
        EXPECT_EQ(feed(c, frame(0x49, expected_seq, {0, 0})), RX_DONE);
        c.reset();
    }
    EXPECT_EQ(c.sequence(), 0); // 0..6 then back to 0: seven values
    c.set_sequence(6);
    EXPECT_EQ(feed(c, frame(0x49, 7, {0, 0})), RX_DONE);
    EXPECT_EQ(c.sequence(), 0);
    c.reset();
    c.set_sequence(3);
    EXPECT_EQ(feed(c, frame(0x49, 3, {0, 0})), RX_WAIT_MARKER); // request's own number is stale
    EXPECT_EQ(feed(c, frame(0x49, 4, {0, 0})), RX_DONE);
}

TEST(FrameParser, LengthLimit) {
    std::vector<uint8_t> big(6144, 0xAB);
    FrameReader c;
    EXPECT_EQ(feed(c, frame(0x43, 1, big)), RX_DONE);
    EXPECT_EQ(c.length(), 6144);
    EXPECT_EQ(c.payload()[6143], 0xAB);

    FrameReader d;
    // 6145 announced: dropped before any byte is copied.
    std::vector<uint8_t> header = {0x55, 0x43, 6145 & 0xFF,
                                   static_cast<uint8_t>((6145 >> 8) | (1 << 5))};
    EXPECT_EQ(feed(d, header), RX_WAIT_MARKER);
    // 0x1FFF, the largest length the 13 bits can hold (8191), is dropped the same way.
    std::vector<uint8_t> max = {0x55, 0x43, 0xFF, static_cast<uint8_t>(0x1F | (1 << 5))};
    EXPECT_EQ(feed(d, max), RX_WAIT_MARKER);
}

TEST(FrameParser, CommandMismatchIsDroppedAndParsingGoesOn) {
    FrameReader c;
    c.expect(0x49);
    std::vector<uint8_t> bytes = frame(0x41, 1, {0x07, 0x00});
    std::vector<uint8_t> right = frame(0x49, 1, {0x00, 0x00});
    bytes.insert(bytes.end(), right.begin(), right.end());
    EXPECT_EQ(feed(c, bytes), RX_DONE);
    EXPECT_EQ(c.command(), 0x49);
    // The 0x41 frame also carried sequence 1; only the accepted 0x49 frame counts.
    EXPECT_EQ(c.sequence(), 1); // the dropped frame did not advance it
}

// With no expect() call, any command in range completes the frame.
TEST(FrameParser, FrameWithoutCommandInFlightIsAccepted) {
    FrameReader c;
    EXPECT_EQ(feed(c, frame(0x4C, 1, {0x00, 0x00})), RX_DONE);
    EXPECT_EQ(c.command(), 0x4C);
}

TEST(FrameParser, CompletedFrameIgnoresTheRest) {
    FrameReader c;
    std::vector<uint8_t> bytes = frame(0x49, 1, {0x00, 0x00});
    std::vector<uint8_t> next = frame(0x49, 2, {0x01, 0x00});
    bytes.insert(bytes.end(), next.begin(), next.end());
    EXPECT_EQ(feed(c, bytes), RX_DONE);
    EXPECT_EQ(c.payload()[0], 0x00);
    // A done reader stays done and keeps the first frame's payload and sequence until reset() is
    // called.
    EXPECT_EQ(feed(c, next), RX_DONE); // still done: nothing is parsed until it is collected
    EXPECT_EQ(c.sequence(), 1);
}

TEST(FrameParser, CompletedByFirstByteOfNextChunk) {
    FrameReader c;
    std::vector<uint8_t> f = frame(0x49, 1, {0x00, 0x00}, false);
    EXPECT_EQ(feed(c, f), RX_CHECK);
    // The frame lacked its closing byte, so the first byte of the next chunk, here 0x55, is taken
    // as that byte and completes it.
    EXPECT_EQ(feed(c, {0x55}), RX_DONE);
}
