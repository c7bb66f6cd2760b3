// The simulator's ioctl and device information commands seen from a raw socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_host.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

using namespace simhost;

// Status codes as they appear in the first two bytes of each reply.
constexpr uint16_t OK = 0, NOT_SUPPORTED = 1, INVALID_CHANNEL = 2, FAILED = 7, INVALID_MSG = 10;
constexpr uint32_t CAN = 5;
// IDs carried in the ioctl request's second field.
constexpr uint16_t GET_CONFIG = 1, SET_CONFIG = 2, READ_VBATT = 3, FIVE_BAUD_INIT = 4,
                   FAST_INIT = 5, CLEAR_RX_BUFFER = 8, CLEAR_PERIODIC_MSGS = 9,
                   CLEAR_MSG_FILTERS = 10, SW_CAN_HS = 0x8000, BECOME_MASTER = 0x8003,
                   REQUEST_CONNECTION = 0x800A, GET_DEVICE_INFO = 0x800C,
                   ISO13400_DISCOVER = 0x8110, ISO13400_GET_INFO = 0x8111, ISO13400_TCP = 0x8112,
                   HSFZ_GET_INFO = 0x8211;
constexpr uint32_t DATA_RATE = 0x01, LOOPBACK = 0x03, P1_MAX = 0x07, ISO15765_BS = 0x1E;

// Builds the ioctl request body: channel (le16), ioctl ID (le16), count (le32), then the data. For
// example, channel 3 with READ_VBATT and count 0 gives 03 00 03 00 00 00 00 00.
Bytes ioctl_payload(uint16_t ch, uint16_t id, uint32_t count, const Bytes &data = {}) {
    Bytes p;
    le16(p, ch);
    le16(p, id);
    le32(p, count);
    return cat(p, data);
}

// Each pair takes 8 bytes, the parameter ID then its value, both little-endian; the same layout
// serves as a config request and as an expected reply.
Bytes pairs(const std::vector<std::pair<uint32_t, uint32_t>> &list) {
    Bytes b;
    for (const auto &pv : list) {
        le32(b, pv.first);
        le32(b, pv.second);
    }
    return b;
}

// Status, 2 unused bytes, count, data: a successful ioctl answer.
Bytes answer(uint32_t count, const Bytes &data = {}) {
    Bytes p;
    le16(p, OK);
    le16(p, 0);
    le32(p, count);
    return cat(p, data);
}

// A refused request gets only its 2-byte status, with no padding, count or data.
Bytes st16(uint16_t status) {
    Bytes p;
    le16(p, status);
    return p;
}

class SimIoctlTest : public SimHostFixture {
  protected:
    // Sends command 0x41 with protocol CAN, flags 0 and the baud rate. A good reply is 4 bytes
    // with the channel number in bytes 2..3; any other size fails the test and returns channel 0.
    uint16_t connect_can(uint32_t baud) {
        Bytes p;
        le32(p, CAN);
        le32(p, 0);
        le32(p, baud);
        Bytes r = host_->cmd(0x41, p);
        EXPECT_EQ(r.size(), 4u);
        return r.size() == 4 ? rd16(r, 2) : 0;
    }

    // Every ioctl travels in command 0x4A.
    Bytes io(uint16_t ch, uint16_t id, uint32_t count, const Bytes &data = {}) {
        return host_->cmd(0x4A, ioctl_payload(ch, id, count, data));
    }
};

TEST_F(SimIoctlTest, ConfigRoundTripDrivesTheChannel) {
    const uint16_t ch = connect_can(250000);
    // The values in a GET_CONFIG request are ignored and replaced by the reply. Parameters never
    // set read 0, while DATA_RATE reports the baud rate given at connect.
    const Bytes ask = pairs({{DATA_RATE, 0}, {LOOPBACK, 7}, {P1_MAX, 7}, {ISO15765_BS, 7}});
    EXPECT_EQ(
        io(ch, GET_CONFIG, 4, ask),
        answer(4, pairs({{DATA_RATE, 250000}, {LOOPBACK, 0}, {P1_MAX, 0}, {ISO15765_BS, 0}})));

    // SET_CONFIG succeeds with count 0. The new DATA_RATE also changes the channel's baud rate, as
    // checked against the vehicle state below.
    EXPECT_EQ(io(ch, SET_CONFIG, 3, pairs({{DATA_RATE, 500000}, {LOOPBACK, 1}, {ISO15765_BS, 8}})),
              answer(0));
    EXPECT_EQ(
        io(ch, GET_CONFIG, 4, ask),
        answer(4, pairs({{DATA_RATE, 500000}, {LOOPBACK, 1}, {P1_MAX, 0}, {ISO15765_BS, 8}})));
    const vcisim::VehicleState v = sim_.vehicle();
    const vcisim::Channel *c = v.channel(ch);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->loopback);
    EXPECT_EQ(c->baud, 500000u);
    // The channel's config map holds only the parameters that were set, so P1_MAX, which was only
    // read, does not appear.
    EXPECT_EQ(c->config,
              (std::map<uint32_t, uint32_t>{{DATA_RATE, 500000}, {LOOPBACK, 1}, {ISO15765_BS, 8}}));

    // Loopback switched from outside shows in the next read.
    ASSERT_TRUE(sim_.set_loopback(ch, false));
    EXPECT_EQ(io(ch, GET_CONFIG, 1, pairs({{LOOPBACK, 9}})), answer(1, pairs({{LOOPBACK, 0}})));

    // Refused requests change nothing.
    struct Case {
        uint16_t ch;
        uint16_t id;
        uint32_t count;
        Bytes data;
        uint16_t status;
    };
    // In the first case the valid ISO15765_BS pair is not applied either, because one unsupported
    // parameter refuses the whole list; the final read still shows 8. A count larger than the
    // pairs supplied gives FAILED.
    const Case cases[] = {
        {ch, SET_CONFIG, 2, pairs({{ISO15765_BS, 3}, {0x10004, 1}}), NOT_SUPPORTED},
        {ch, GET_CONFIG, 1, pairs({{0x10004, 0}}), NOT_SUPPORTED},
        {ch, SET_CONFIG, 2, pairs({{ISO15765_BS, 3}}), FAILED}, // count beyond the data
        {99, SET_CONFIG, 1, pairs({{ISO15765_BS, 3}}), INVALID_CHANNEL},
        {99, GET_CONFIG, 1, pairs({{ISO15765_BS, 0}}), INVALID_CHANNEL},
        {ch, 0x8004, 0, {}, NOT_SUPPORTED},
        {ch, 6, 0, {}, NOT_SUPPORTED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(io(k.ch, k.id, k.count, k.data), st16(k.status));
    }
    EXPECT_EQ(io(ch, GET_CONFIG, 1, pairs({{ISO15765_BS, 0}})),
              answer(1, pairs({{ISO15765_BS, 8}})));
}

TEST_F(SimIoctlTest, DeviceAnswersHaveTheirExactBytes) {
    // configure seeds the device state before the test talks to the simulator.
    configure([](vcisim::DeviceState &s) {
        s.battery_mv = 12345;
        s.tp = 3;
        s.mem = 0x01020304;
        s.doip_entities = 3;
        s.routing_code = 0x11;
    });
    const uint16_t ch = connect_can(500000);
    // 12345 is 0x3039, sent little-endian as 39 30 00 00.
    const Bytes mv = {0x39, 0x30, 0x00, 0x00};
    // READ_VBATT and the ISO13400 queries answer on channel 0, while CLEAR_RX_BUFFER needs a real
    // channel and returns INVALID_CHANNEL there.
    EXPECT_EQ(io(0, READ_VBATT, 0), answer(1, mv)); // any channel number
    EXPECT_EQ(io(ch, READ_VBATT, 0), answer(1, mv));
    EXPECT_EQ(io(0, ISO13400_DISCOVER, 0), answer(1, {3, 0, 0, 0}));
    EXPECT_EQ(io(0, 0x8113, 0), answer(1, {0x11, 0, 0, 0}));
    EXPECT_EQ(io(0, ISO13400_TCP, 0), answer(0));
    EXPECT_EQ(io(0, CLEAR_RX_BUFFER, 0), st16(INVALID_CHANNEL));

    // The expected reply is status 00 00, then tp as le16 (03 00), mem as le32 (04 03 02 01), then
    // the battery reading (39 30 00 00). The simulator also records which channel was asked.
    EXPECT_EQ(host_->cmd(0x4C, {uint8_t(ch), 0}),
              Bytes({0, 0, 3, 0, 4, 3, 2, 1, 0x39, 0x30, 0, 0}));
    EXPECT_EQ(sim_.record().status_channel, ch);

    // Default marks, then a record set by the test.
    Bytes marks = host_->cmd(0x57, {});
    // 4 bytes of status and padding, followed by 1024 mark bytes.
    ASSERT_EQ(marks.size(), 1028u);
    EXPECT_EQ(rd16(marks, 0), OK);
    vcisim::DeviceState st = sim_.state();
    EXPECT_TRUE(std::equal(st.marks.begin(), st.marks.end(), marks.begin() + 4));
    EXPECT_NE(marks[4], marks[5]);
    // Each mark is the low byte of 1023 - i: i = 0 gives 0xFF, i = 1023 gives 0x00, and i = 256
    // gives 767, which is 0xFF.
    for (size_t i = 0; i < st.marks.size(); ++i)
        st.marks[i] = uint8_t(1023 - i);
    sim_.set_state(st);
    marks = host_->cmd(0x57, {});
    ASSERT_EQ(marks.size(), 1028u);
    EXPECT_EQ(marks[4], 0xFF);
    EXPECT_EQ(marks[4 + 1023], 0x00);
    EXPECT_EQ(marks[4 + 256], 0xFF);
}

TEST_F(SimIoctlTest, InfoQueriesSizeTheirRecords) {
    configure([](vcisim::DeviceState &s) {
        s.doip_entities = 3;
        s.hsfz_entities = 2;
        s.serial = 345;
    });
    // An 8-byte header with the record count at offset 4, then 40 bytes per DoIP entity; the first
    // two records must differ.
    Bytes r = io(0, ISO13400_GET_INFO, 0);
    ASSERT_EQ(r.size(), 8u + 3 * 40);
    EXPECT_EQ(rd32(r, 4), 3u);
    EXPECT_NE(Bytes(r.begin() + 8, r.begin() + 48), Bytes(r.begin() + 48, r.begin() + 88));
    r = io(0, HSFZ_GET_INFO, 0);
    // HSFZ records are 8 bytes each.
    ASSERT_EQ(r.size(), 8u + 2 * 8);
    EXPECT_EQ(rd32(r, 4), 2u);

    // Records come back in order; unknown ones read as not supported.
    Bytes ask;
    // Each record asked for is a parameter ID followed by two filler words that the reply
    // overwrites.
    for (uint32_t p : {0x77u, 1u}) {
        le32(ask, p);
        le32(ask, 0xDEAD);
        le32(ask, 0xDEAD);
    }
    Bytes want;
    // Parameter 1 comes back with the serial 345 and a third word of 1, while the unknown 0x77
    // comes back with zeros in both words.
    for (uint32_t v : {0x77u, 0u, 0u, 1u, 345u, 1u})
        le32(want, v);
    EXPECT_EQ(io(0, GET_DEVICE_INFO, 2, ask), answer(2, want));
    // A count of 3 with data for only two records is refused with FAILED.
    EXPECT_EQ(io(0, GET_DEVICE_INFO, 3, ask), st16(FAILED));
}

TEST_F(SimIoctlTest, ClearsAndSwitchesReachTheVehicle) {
    const uint16_t ch = connect_can(500000);
    vcisim::RxFrame f;
    f.protocol = CAN;
    // Same layout as a CAN message: ID 0x7E8 in bytes 2..3, then one data byte. It is queued twice
    // so the clear must remove more than one frame.
    f.data = {0, 0, 7, 0xE8, 1};
    ASSERT_TRUE(sim_.inject_rx(ch, f));
    ASSERT_TRUE(sim_.inject_rx(ch, f));
    // A 40-byte filter request (command 0x47) with the channel in its first byte, zero-padded;
    // only its success matters, so that a filter exists to clear.
    Bytes filter = {uint8_t(ch), 0, 0, 0, 1, 4};
    filter.resize(40, 0);
    ASSERT_EQ(rd16(host_->cmd(0x47, filter), 0), OK);
    // A 28-byte periodic request (command 0x45) with the channel first, padded with 1s; it gives
    // CLEAR_PERIODIC_MSGS something to remove.
    Bytes periodic = {uint8_t(ch), 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 4, 0};
    periodic.resize(28, 1);
    ASSERT_EQ(rd16(host_->cmd(0x45, periodic), 0), OK);

    EXPECT_EQ(io(ch, CLEAR_RX_BUFFER, 0), answer(0));
    EXPECT_EQ(sim_.vehicle().channel(ch)->rx_queued, 0u);
    EXPECT_EQ(io(ch, CLEAR_PERIODIC_MSGS, 0), answer(0));
    EXPECT_TRUE(sim_.vehicle().channel(ch)->periodics.empty());
    EXPECT_EQ(io(ch, CLEAR_MSG_FILTERS, 0), answer(0));
    EXPECT_TRUE(sim_.vehicle().channel(ch)->filters.empty());
    EXPECT_EQ(io(ch, SW_CAN_HS, 0), answer(0));
    EXPECT_TRUE(sim_.vehicle().channel(ch)->sw_can_high_speed);

    // These ioctls only store their data, keyed by ioctl ID. A count larger than the data supplied
    // (4 against 3 bytes) gives FAILED.
    EXPECT_EQ(io(ch, BECOME_MASTER, 1, {0x42}), answer(0));
    EXPECT_EQ(io(ch, REQUEST_CONNECTION, 3, {1, 2, 3}), answer(0));
    EXPECT_EQ(io(ch, REQUEST_CONNECTION, 4, {1, 2, 3}), st16(FAILED));
    vcisim::DeviceRecord rec = sim_.record();
    EXPECT_EQ(rec.ioctl_bytes[BECOME_MASTER], Bytes({0x42}));
    EXPECT_EQ(rec.ioctl_bytes[REQUEST_CONNECTION], Bytes({1, 2, 3}));
}

TEST_F(SimIoctlTest, InitsAnswerWithKeyBytes) {
    const uint16_t ch = connect_can(10400);
    // The reply is 12 bytes, with a count of 2 at offset 4 and the two key bytes at offsets 10 and
    // 11.
    Bytes r = io(ch, FIVE_BAUD_INIT, 1, {0x33});
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(rd32(r, 4), 2u);
    EXPECT_EQ(r[10], 0x08);
    EXPECT_EQ(r[11], 0x08);

    EXPECT_EQ(io(ch, FAST_INIT, 0), answer(0));
    // The request message is protocol (le32), flags (le32), then two le16 sizes of 4, then the 4
    // data bytes.
    Bytes msg;
    le32(msg, CAN);
    le32(msg, 0);
    le16(msg, 4);
    le16(msg, 4);
    msg = cat(msg, {0xC1, 0x33, 0xF1, 0x81});
    r = io(ch, FAST_INIT, 1, msg);
    // The reply message starts at offset 8 and has a 16-byte header (protocol at 8, flags at 12,
    // size at 20), so its 6 data bytes begin at offset 24.
    ASSERT_GE(r.size(), 8u + 16 + 6);
    EXPECT_EQ(rd32(r, 4), 1u);
    EXPECT_EQ(rd32(r, 8), CAN);
    EXPECT_EQ(rd32(r, 12), 0u);
    EXPECT_EQ(rd16(r, 20), 6u);
    EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 30), Bytes({0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F}));
    EXPECT_EQ(sim_.record().ioctl_bytes[FAST_INIT], Bytes({0xC1, 0x33, 0xF1, 0x81}));
    // With 3 data bytes against a declared size of 4, the message is refused with INVALID_MSG and
    // not used.
    msg.pop_back(); // shorter than its DataSize
    EXPECT_EQ(io(ch, FAST_INIT, 1, msg), st16(INVALID_MSG));
}

TEST_F(SimIoctlTest, ProgrammingVoltageAndSecurityAccessAreRecorded) {
    // The payload holds pin 15 as le16 (0F 00) and 0x2EE0, which is 12000, as le16 (E0 2E).
    EXPECT_EQ(host_->cmd(0x53, {0x0F, 0x00, 0xE0, 0x2E}), st16(OK));
    vcisim::DeviceRecord rec = sim_.record();
    EXPECT_EQ(rec.prog_voltage_calls, 1);
    EXPECT_EQ(rec.prog_pin, 15);
    EXPECT_EQ(rec.prog_mv, 12000);

    // Layout: channel le16 (21), two argument bytes, timeout le32, a 32-bit argument, byte_count,
    // then 19 bytes 0x40..0x52. The 32-byte p is the shortest accepted request.
    Bytes p = {21, 0, 0xA1, 0xB2};
    le32(p, 3000);
    le32(p, 0x11223344);
    p.push_back(25);
    for (uint8_t i = 0; i < 19; ++i)
        p.push_back(uint8_t(0x40 + i));
    // One byte short is refused with FAILED and leaves the call count at 0.
    EXPECT_EQ(host_->cmd(0x4D, Bytes(p.begin(), p.end() - 1)), st16(FAILED));
    EXPECT_EQ(sim_.record().secacc_calls, 0);

    // An optional trailing message: protocol, flags, two le16 sizes of 10, and 12 data bytes. Only
    // the first 10 bytes end up in msg_data.
    Bytes msg;
    le32(msg, 6);
    le32(msg, 0x40);
    le16(msg, 10);
    le16(msg, 10);
    msg = cat(msg, {0, 0, 7, 0xE0, 0x27, 1, 2, 3, 4, 5, 0, 0});
    EXPECT_EQ(host_->cmd(0x4D, cat(p, msg)), st16(OK));
    rec = sim_.record();
    EXPECT_EQ(rec.secacc_calls, 1);
    const vcisim::SecAccRequest &s = rec.secacc;
    EXPECT_EQ(s.channel, 21);
    EXPECT_EQ(s.arg1, 0xA1);
    EXPECT_EQ(s.arg2, 0xB2);
    EXPECT_EQ(s.timeout_ms, 3000u);
    EXPECT_EQ(s.arg32, 0x11223344u);
    EXPECT_EQ(s.byte_count, 25);
    EXPECT_EQ(s.bytes[0], 0x40);
    EXPECT_EQ(s.bytes[18], 0x52);
    ASSERT_TRUE(s.has_msg);
    EXPECT_EQ(s.msg_protocol, 6u);
    EXPECT_EQ(s.msg_tx_flags, 0x40u);
    EXPECT_EQ(s.msg_extra_data_index, 10);
    EXPECT_EQ(s.msg_data, Bytes({0, 0, 7, 0xE0, 0x27, 1, 2, 3, 4, 5}));

    // p alone, with no message appended, is accepted and records has_msg as false.
    EXPECT_EQ(host_->cmd(0x4D, p), st16(OK));
    EXPECT_FALSE(sim_.record().secacc.has_msg);
}

} // namespace
