// The default vehicle through the real shared object: functional requests, a programming
// sequence, segmented transfers on a CAN channel with the host's flow control, broadcast
// signals and a replayed candump log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <j2534vk/j2534vk.h>
#include <string>

#include "test_support.h"
#include "vci_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the shipped vehicle path from this source file's compile-time path: everything before the
// last "/tests/", then "/share/vehicle.json". If the path holds no "/tests/", rfind returns npos
// and substr keeps the whole file path.
std::string shipped_vehicle() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/tests/")) + "/share/vehicle.json";
}

// Lays out a PassThru message with four big-endian identifier bytes before the payload, and
// DataSize counting both. For id 0x7E0 with {0x3E, 0x00}, Data starts 00 00 07 E0 3E 00 and
// DataSize is 6. The memset leaves RxStatus, Timestamp and the other fields at zero.
pt_msg_t msg(uint32_t protocol, uint32_t id, const Bytes &data, uint32_t flags = 0) {
    pt_msg_t m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = flags;
    const uint8_t idb[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    memcpy(m.Data, idb, 4);
    if (!data.empty()) memcpy(m.Data + 4, data.data(), data.size());
    m.DataSize = static_cast<uint32_t>(4 + data.size());
    return m;
}

// Reverses the header that msg writes: Data 18 DA F1 40 gives 0x18DAF140. DataSize must be at
// least four.
uint32_t id_of(const pt_msg_t &m) {
    return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 |
           m.Data[3];
}

Bytes body(const pt_msg_t &m) {
    return Bytes(m.Data + 4, m.Data + m.DataSize);
}

// Each test gets a new simulator loaded with the shipped vehicle, listening on a loopback address
// of its own. The device is opened through the library by the name "vk0;n" plus that address.
// TearDown closes the device before it stops the simulator.
class VirtualVehicle : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.load_vehicle(shipped_vehicle(), error)) << error;
        std::string addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        name = "vk0;n" + addr;
        ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    }
    void TearDown() override {
        PassThruClose(dev);
        sim.stop();
    }

    // Opens a channel at 500000 baud. EXPECT is used instead of ASSERT because ASSERT works only
    // in functions that return void. On failure the test goes on with channel 0.
    uint32_t connect(uint32_t protocol, uint32_t flags = 0) {
        uint32_t ch = 0;
        EXPECT_EQ(PassThruConnect(dev, protocol, flags, 500000, &ch), STATUS_NOERROR);
        return ch;
    }
    // The mask 0x1FFFFFFF compares all 29 identifier bits, so only frames from rx match. tx is the
    // identifier of flow-control frames and of writes through this filter. The flags go into all
    // three messages, so a CAN_29BIT_ID filter compares 29-bit frames.
    void flow_filter(uint32_t ch, uint32_t rx, uint32_t tx, uint32_t flags = 0) {
        pt_msg_t mask = msg(ISO15765, 0x1FFFFFFF, {}, flags),
                 pattern = msg(ISO15765, rx, {}, flags), fc = msg(ISO15765, tx, {}, flags);
        uint32_t id = 0;
        ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &id),
                  STATUS_NOERROR);
    }
    void pass_filter(uint32_t ch, uint32_t mask_id, uint32_t id) {
        pt_msg_t mask = msg(CAN, mask_id, {}), pattern = msg(CAN, id, {});
        uint32_t fid = 0;
        ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &fid),
                  STATUS_NOERROR);
    }
    void write(uint32_t ch, const pt_msg_t &m) {
        pt_msg_t copy = m;
        uint32_t n = 1;
        ASSERT_EQ(PassThruWriteMsgs(ch, &copy, &n, 200), STATUS_NOERROR);
    }
    // Up to n messages within timeout_ms.
    std::vector<pt_msg_t> read(uint32_t ch, uint32_t n, uint32_t timeout_ms) {
        // The return status is ignored. A timeout shows only as fewer messages, because count
        // comes back as the number read and the vector is cut to it.
        std::vector<pt_msg_t> got(n);
        uint32_t count = n;
        PassThruReadMsgs(ch, got.data(), &count, timeout_ms);
        got.resize(count);
        return got;
    }
    // A request and its final answer; response pending answers are skipped.
    Bytes ask(uint32_t ch, uint32_t tx, const Bytes &req) {
        // Reads at most four answers, waiting up to 2 s for each. A three-byte 7F xx 78 answer
        // makes it read again; byte 1 is not checked, so this holds for any service. A timeout
        // returns an empty vector, and so do four pending answers in a row.
        write(ch, msg(ISO15765, tx, req));
        for (int i = 0; i < 4; ++i) {
            std::vector<pt_msg_t> a = read(ch, 1, 2000);
            if (a.empty()) return {};
            Bytes b = body(a[0]);
            if (b.size() == 3 && b[0] == 0x7F && b[2] == 0x78) continue;
            return b;
        }
        return {};
    }

    vcisim::Simulator sim;
    std::string name;
    uint32_t dev = 0;
};

TEST_F(VirtualVehicle, FunctionalRequestIsAnsweredByEachEcu) {
    // CAN_ID_BOTH lets one channel carry both the 11-bit and the 29-bit filters below.
    uint32_t ch = connect(ISO15765, CAN_ID_BOTH);
    // The functional identifier 0x7DF is this filter's flow-control identifier. That is what lets
    // the write to 0x7DF go out, and 0x7E8's answer returns through the same filter.
    flow_filter(ch, 0x7E8, 0x7DF);
    flow_filter(ch, 0x7E9, 0x7E1);
    flow_filter(ch, 0x18DAF140, 0x18DB33F1, CAN_29BIT_ID);
    write(ch, msg(ISO15765, 0x7DF, {0x3E, 0x00}));
    std::vector<pt_msg_t> got = read(ch, 2, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(id_of(got[0]), 0x7E8u);
    EXPECT_EQ(id_of(got[1]), 0x7E9u);
    for (const pt_msg_t &m : got)
        EXPECT_EQ(body(m), (Bytes{0x7E, 0x00}));

    // The 29-bit ECU answers on its normal fixed identifier; the others stay silent.
    write(ch, msg(ISO15765, 0x18DB33F1, {0x22, 0xF1, 0x87}, CAN_29BIT_ID));
    got = read(ch, 2, 300);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(id_of(got[0]), 0x18DAF140u);
    EXPECT_EQ(got[0].RxStatus & CAN_29BIT_ID, CAN_29BIT_ID);
    const std::string part = "VK-BCM-0042";
    Bytes want = {0x62, 0xF1, 0x87};
    want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(body(got[0]), want);
}

TEST_F(VirtualVehicle, ProgrammingSequenceStoresTheSentImage) {
    uint32_t ch = connect(ISO15765);
    flow_filter(ch, 0x7E8, 0x7E0);
    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + (i >> 8));

    EXPECT_EQ(ask(ch, 0x7E0, {0x10, 0x02}), (Bytes{0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}));
    Bytes seed = ask(ch, 0x7E0, {0x27, 0x01});
    ASSERT_EQ(seed.size(), 6u);
    // The seed answer is 67 01 followed by four seed bytes, read big-endian.
    uint32_t s =
        uint32_t(seed[2]) << 24 | uint32_t(seed[3]) << 16 | uint32_t(seed[4]) << 8 | seed[5];
    // With seed 0 the key would be 0xA5A5A5A5 + 0x1234 = 0xA5A5B7D9. The sum wraps modulo 2^32.
    uint32_t key = (s ^ 0xA5A5A5A5u) + 0x1234u; // the rule in share/vehicle.json
    EXPECT_EQ(
        ask(ch, 0x7E0,
            {0x27, 0x02, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)}),
        (Bytes{0x67, 0x02}));
    const uint32_t size = uint32_t(image.size());
    // Request download with format 0x44 takes four address bytes (00 01 00 00) and four size
    // bytes, of which only the low two are filled. 2500 is 0x09C4, so the size bytes are 00 00 09
    // C4.
    Bytes rd =
        ask(ch, 0x7E0,
            {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0, 0, uint8_t(size >> 8), uint8_t(size)});
    // 74 20 04 02 gives a two-byte maximum block length of 0x0402 = 1026 bytes, which counts the
    // service byte and the sequence counter.
    ASSERT_EQ(rd, (Bytes{0x74, 0x20, 0x04, 0x02}));
    // 1026 minus those two bytes leaves 1024 image bytes per request. The 2500 bytes go as 1024,
    // 1024 and 452, with counters 1, 2 and 3; std::min cuts the last slice at the image end.
    const size_t block = 0x402 - 2;
    uint8_t seq = 1;
    for (size_t at = 0; at < image.size(); at += block, ++seq) {
        Bytes req = {0x36, seq};
        req.insert(req.end(), image.begin() + long(at),
                   image.begin() + long(std::min(image.size(), at + block)));
        ASSERT_EQ(ask(ch, 0x7E0, req), (Bytes{0x76, seq}));
    }
    // A block out of sequence is refused and changes nothing.
    EXPECT_EQ(ask(ch, 0x7E0, {0x36, 0x07, 0x00}), (Bytes{0x7F, 0x36, 0x73}));
    // Transfer exit is slow: response pending first, then the answer.
    write(ch, msg(ISO15765, 0x7E0, {0x37}));
    std::vector<pt_msg_t> a = read(ch, 2, 2000);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(body(a[0]), (Bytes{0x7F, 0x37, 0x78}));
    EXPECT_EQ(body(a[1]), (Bytes{0x77}));
    // Timestamps are in microseconds, and 180000 is nine tenths of 200000.
    EXPECT_GE(a[1].Timestamp - a[0].Timestamp, 200000u * 9 / 10);
    // The stored image equals all 2500 bytes sent, so the refused out-of-sequence block changed
    // nothing.
    EXPECT_EQ(sim.ecu_image("engine"), image);
}

// The host reads four DIDs in one request: a segmented request and a segmented answer on a
// CAN channel, with the host as ISO 15765 peer asking for blocks of 2 and 10 ms between frames.
TEST_F(VirtualVehicle, SegmentedTransferHonoursTheHostsBlockSizeAndSeparationTime) {
    // A raw CAN channel: the test builds and reads the ISO 15765 frames itself.
    uint32_t ch = connect(CAN);
    pass_filter(ch, 0xFFFFFFFF, 0x7E8);
    // 22 F187 F18C F40C F190
    write(ch, msg(CAN, 0x7E0, {0x10, 0x09, 0x22, 0xF1, 0x87, 0xF1, 0x8C, 0xF4}));
    std::vector<pt_msg_t> fc = read(ch, 1, 1000);
    ASSERT_EQ(fc.size(), 1u);
    // The ECU's flow control means continue, with block size 0 and separation 0, padded with 0xAA.
    EXPECT_EQ(body(fc[0]), (Bytes{0x30, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    write(ch, msg(CAN, 0x7E0, {0x21, 0x0C, 0xF1, 0x90, 0x55, 0x55, 0x55, 0x55}));

    std::vector<pt_msg_t> ff = read(ch, 1, 1000);
    ASSERT_EQ(ff.size(), 1u);
    Bytes first = body(ff[0]);
    ASSERT_EQ(first[0] >> 4, 1);
    // The 12-bit length comes from byte 0's low nibble and byte 1. The answer is 3+11 + 2+12 + 2+2
    // + 2+17 = 51 bytes. The first frame carries 6 bytes, leaving 45 for seven consecutive frames:
    // six full ones and one with 3 bytes.
    const size_t len = size_t(first[0] & 0x0F) << 8 | first[1];
    Bytes answer(first.begin() + 2, first.end());
    std::vector<uint32_t> stamps;
    uint8_t sn = 1;
    while (answer.size() < len) {
        // The test, as peer, sends flow control: continue, block size 2, separation 0x0A = 10 ms.
        write(ch, msg(CAN, 0x7E0, {0x30, 0x02, 0x0A, 0, 0, 0, 0, 0}));
        // (x + 6) / 7 rounds the frames still needed upward, capped at 2. With 45 bytes left it
        // gives 7, capped to 2. With 3 bytes left it gives 1, so the last block holds a single
        // frame.
        const size_t want = std::min<size_t>(2, (len - answer.size() + 6) / 7);
        std::vector<pt_msg_t> block = read(ch, uint32_t(want), 1000);
        ASSERT_EQ(block.size(), want);
        for (size_t i = 0; i < block.size(); ++i) {
            Bytes cf = body(block[i]);
            ASSERT_EQ(cf[0], 0x20 | sn);
            sn = (sn + 1) & 0x0F;
            answer.insert(answer.end(), cf.begin() + 1,
                          cf.begin() + 1 + long(std::min<size_t>(7, len - answer.size())));
            if (i > 0) {
                EXPECT_GE(block[i].Timestamp - block[i - 1].Timestamp, 10000u)
                    << "separation time within a block";
            }
        }
        // The ECU waits for flow control after each block.
        if (answer.size() < len) {
            // Checked only while more data is due: nothing may arrive within 30 ms until the next
            // flow control is written.
            EXPECT_TRUE(read(ch, 1, 30).empty());
        }
        stamps.push_back(block[0].Timestamp);
    }
    EXPECT_EQ(stamps.size(), 4u); // 7 consecutive frames in blocks of 2
    // The VIN comes from the simulator state, so the expected answer follows whatever VIN it
    // holds.
    const std::string vin = sim.state().vin;
    Bytes want = {0x62, 0xF1, 0x87};
    for (char c : std::string("VK-ENG-0001"))
        want.push_back(uint8_t(c));
    want.insert(want.end(), {0xF1, 0x8C});
    for (char c : std::string("SN0000012345"))
        want.push_back(uint8_t(c));
    want.insert(want.end(), {0xF4, 0x0C, 0x0B, 0xB8, 0xF1, 0x90});
    want.insert(want.end(), vin.begin(), vin.end());
    EXPECT_EQ(answer, want);
}

// On an ISO 15765 channel the device reassembles: the answer is complete once its 7
// consecutive frames came at the separation time the channel asks for.
TEST_F(VirtualVehicle, SegmentedAnswerOnIso15765IsPacedByTheChannelsSeparationTime) {
    uint32_t ch = connect(ISO15765);
    flow_filter(ch, 0x7E8, 0x7E0);
    // Loopback makes the device report the written request back, which gives a start timestamp.
    // STMIN 10 asks for 10 ms between consecutive frames.
    SCONFIG params[] = {{LOOPBACK, 1}, {ISO15765_STMIN, 10}};
    SCONFIG_LIST list = {2, params};
    ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &list, nullptr), STATUS_NOERROR);
    write(ch, msg(ISO15765, 0x7E0, {0x22, 0xF1, 0x87, 0xF1, 0x8C, 0xF4, 0x0C, 0xF1, 0x90}));
    std::vector<pt_msg_t> got = read(ch, 2, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(id_of(got[0]), 0x7E0u); // the echo
    EXPECT_EQ(body(got[1]).size(), 51u);
    // The 51-byte answer needs seven consecutive frames with six 10 ms gaps between them. So at
    // least 60000 µs pass between the echo and the reassembled answer.
    EXPECT_GE(got[1].Timestamp - got[0].Timestamp, 60000u);
}

TEST_F(VirtualVehicle, BroadcastSignalsMove) {
    uint32_t ch = connect(CAN);
    pass_filter(ch, 0xFFFFFFFF, 0x0C9);
    std::vector<pt_msg_t> got = read(ch, 4, 1000);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        Bytes d = body(got[i]);
        ASSERT_EQ(d.size(), 8u);
        uint8_t sum = 0;
        // The first seven bytes, summed modulo 256, must equal byte 7.
        for (size_t k = 0; k < 7; ++k)
            sum = uint8_t(sum + d[k]);
        EXPECT_EQ(d[7], sum) << "checksum";
        if (i == 0) continue;
        Bytes p = body(got[i - 1]);
        // Byte 6 steps by one and wraps from 15 to 0.
        EXPECT_EQ(d[6], (p[6] + 1) % 16) << "rolling counter";
        // Bytes 0 and 1 form a big-endian value that rises by 40 per frame. The difference is
        // taken in int, so a drop fails instead of wrapping.
        EXPECT_EQ((d[0] << 8 | d[1]) - (p[0] << 8 | p[1]), 40) << "engine speed";
    }
    // 20 ms apart on a schedule that does not drift; the first may have come late.
    EXPECT_GE(got[3].Timestamp - got[0].Timestamp, 40000u);
}

TEST(ReplayedLog, YieldsTheSameFramesThroughReadMsgs) {
    const std::string path = testsupport::config_home() + "/replay.log";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("(1700000000.000000) can0 123#DEADBEEF\n"
          "(1700000000.005000) can0 18DAF140#0102030405060708\n"
          "(1700000000.010000) can0 7FF#\n",
          f);
    fclose(f);
    vcisim::Simulator sim;
    std::string error;
    // load_replay instead of load_vehicle: the simulator sends the log's frames.
    ASSERT_TRUE(sim.load_replay(path, error)) << error;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    uint32_t dev = 0, ch = 0, fid = 0;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(dev, CAN, CAN_ID_BOTH, 500000, &ch), STATUS_NOERROR);
    // A zero mask makes every identifier match a zero pattern, so all three frames pass.
    pt_msg_t mask = msg(CAN, 0, {}), pattern = msg(CAN, 0, {});
    ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &fid),
              STATUS_NOERROR);
    std::vector<pt_msg_t> got(3);
    uint32_t n = 3;
    EXPECT_EQ(PassThruReadMsgs(ch, got.data(), &n, 1000), STATUS_NOERROR);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(id_of(got[0]), 0x123u);
    EXPECT_EQ(body(got[0]), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(id_of(got[1]), 0x18DAF140u);
    EXPECT_EQ(got[1].RxStatus & CAN_29BIT_ID, CAN_29BIT_ID);
    EXPECT_EQ(body(got[1]), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(id_of(got[2]), 0x7FFu);
    EXPECT_TRUE(body(got[2]).empty());
    EXPECT_LE(got[0].Timestamp, got[1].Timestamp);
    EXPECT_LE(got[1].Timestamp, got[2].Timestamp);
    PassThruClose(dev);
    sim.stop();
    unlink(path.c_str());
}

} // namespace
