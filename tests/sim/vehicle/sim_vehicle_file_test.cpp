// Vehicle files and candump logs: the shipped vehicle loads, and a malformed file is refused
// with its name, the line of the fault and the reason.
#include <gtest/gtest.h>

#include "vehicle/sim_traffic.h"
#include "vehicle/sim_vehicle.h"
#include "vehicle/sim_vehicle_file.h"

namespace {

// Cuts this source file's own path at the last "/tests/" and appends the share directory, so the
// vehicle beside the sources is found wherever the tree lies.
std::string shipped_vehicle() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/tests/")) + "/share/vehicle.json";
}

TEST(SimVehicleFile, ShippedVehicleLoads) {
    vcisim::VehicleModel model;
    std::string error;
    // The error text goes into the failure message, so a broken shipped file shows its line and
    // reason.
    ASSERT_TRUE(vcisim::read_vehicle_file(shipped_vehicle(), model, error)) << error;
    ASSERT_EQ(model.ecus.size(), 3u);
    const vcisim::EcuModel &engine = model.ecus[0];
    EXPECT_EQ(engine.request_id, 0x7E0u);
    EXPECT_TRUE(engine.vin_did);
    EXPECT_TRUE(engine.programming && engine.has_security && engine.has_dtcs);
    ASSERT_EQ(engine.broadcasts.size(), 1u);
    EXPECT_EQ(engine.broadcasts[0].signals.size(), 3u);
    // The third ECU uses 29-bit identifiers, so its response identifier can exceed 0x7FF.
    EXPECT_TRUE(model.ecus[2].ext);
    EXPECT_EQ(model.ecus[2].response_id, 0x18DAF140u);
}

TEST(SimVehicleFile, MalformedFilesAreRefusedWithLineAndReason) {
    // An ECU object left open, so each case can add fields or a closing brace after it.
    const std::string ecu = "{\"name\": \"e\", \"request_id\": \"7E0\", \"response_id\": \"7E8\"";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\n\"ecus\": [\n{\"name\": \"e\",,}\n]}", "v.json:3: not valid JSON"},
        {"{\"ecus\": []}", "v.json:1: an array of ECUs was expected"},
        {"{\n\"cars\": 1}", "v.json:2: unknown key \"cars\""},
        {"{\"ecus\": [\n{\"name\": \"e\",\n \"response_id\": \"7E8\"}]}",
         "v.json:2: \"request_id\" is missing"},
        {"{\"ecus\": [\n" + ecu + ",\n\"padding\": \"AAA\"}]}",
         "v.json:3: the padding \"AAA\" is not hex of at most 2 digits"},
        {"{\"ecus\": [" + ecu +
             "},\n{\"name\": \"f\", \"request_id\": \"800\",\n"
             "\"response_id\": \"7E9\"}]}",
         "v.json:2: the identifier \"800\" is too large"},
        {"{\"ecus\": [" + ecu + "},\n" + ecu + "}]}", "v.json:2: a second ECU named \"e\""},
        {"{\"ecus\": [" + ecu +
             ",\n\"broadcast\": [{\"id\": \"100\", \"period_ms\": 10,\n"
             "\"data\": \"0000\", \"signals\": [\n{\"kind\": \"ramp\", "
             "\"size\": 2,\n\"byte\": 1}]}]}]}",
         "v.json:5: \"byte\" must be a whole number from 0 to 0"},
        {"{\"ecus\": [" + ecu + ",\n\"security\": {\"level\": 2, \"seed\": \"1\"}}]}",
         "v.json:2: \"level\" must be odd (the seed request)"},
        {"{\"ecus\": [" + ecu + ",\n\"dids\": {\"F1\": \"00\",\n\"XY12\": \"00\"}}]}",
         "v.json:3: the identifier \"XY12\" is not hex of at most 4 digits"},
        {"{\"ecus\": [" + ecu +
             ",\n\"broadcast\": [{\"id\": \"100\",\n\"period_ms\": 1, "
             "\"data\": \"\"}]}]}",
         "v.json:3: \"period_ms\" must be a whole number from 5 to 65535"},
        {"{\"ecus\": [" + ecu + ",\n\"s3_ms\": 0}]}",
         "v.json:2: \"s3_ms\" must be a whole number from 1 to 600000"},
        {"{\"ecus\": [" + ecu + ",\n\"kline_address\": \"00\"}]}",
         "v.json:2: the address must not be 00"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        vcisim::VehicleModel model;
        std::string error;
        // The second argument is only the name used in messages; the text is parsed from memory.
        EXPECT_FALSE(vcisim::parse_vehicle(k.text, "v.json", model, error));
        EXPECT_EQ(error, k.error);
    }
    std::string error;
    vcisim::VehicleModel model;
    // A file that cannot be opened is reported as its path followed by the system's error text.
    EXPECT_FALSE(vcisim::read_vehicle_file("/nonexistent/v.json", model, error));
    EXPECT_EQ(error, "/nonexistent/v.json: No such file or directory");
}

TEST(SimCandump, LogLinesAndTheirFaults) {
    std::vector<vcisim::LogFrame> frames;
    std::string error;
    // The blank line is skipped, the eight-digit identifier is read as extended, and "123#" is a
    // frame with no data.
    ASSERT_TRUE(vcisim::parse_candump("(1436509052.249713) vcan0 044#2A366C2A366C2A36\n\n"
                                      "(1436509052.259713) can1 18DAF140#0102\n"
                                      "(1436509052.250000) vcan0 123#\n",
                                      frames, error))
        << error;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id, 0x44u);
    EXPECT_FALSE(frames[0].ext);
    EXPECT_EQ(frames[0].data, (vcisim::CanData{0x2A, 0x36, 0x6C, 0x2A, 0x36, 0x6C, 0x2A, 0x36}));
    // Offsets are measured from the first frame: 0.259713 − 0.249713 s = 10000 µs.
    EXPECT_EQ(frames[1].offset_us, 10000u);
    EXPECT_TRUE(frames[1].ext);
    EXPECT_EQ(frames[1].id, 0x18DAF140u);
    // 0.250000 − 0.249713 s = 287 µs: a line earlier than the one before it is accepted; only a
    // time before the first frame is refused.
    EXPECT_EQ(frames[2].offset_us, 287u);
    EXPECT_TRUE(frames[2].data.empty());

    const std::pair<std::string, std::string> bad[] = {
        {"vcan0 123#00", "line 2: expected \"(SECONDS) INTERFACE ID#DATA\""},
        {"(1.5) vcan0 123#00", "line 2: bad time stamp (1.5)"},
        {"(1.000000) vcan0 800#00", "line 2: bad identifier in 800#00"},
        {"(1.000000) vcan0 123#001", "line 2: bad data in 123#001"},
        {"(1.000000) vcan0 123#0011223344556677889", "line 2: bad data in 123#0011223344556677889"},
        {"(1.000000) vcan0 123##100", "line 2: CAN FD frames are not replayed"},
        {"(0.000000) vcan0 123#00", "line 2: time stamp before the first frame"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.first);
        // frames and error are reused across cases; only the false result and the message are
        // checked.
        EXPECT_FALSE(vcisim::parse_candump("(1.000000) vcan0 001#\n" + b.first, frames, error));
        EXPECT_EQ(error, b.second);
    }
}

} // namespace

namespace {

// A replayed log keeps its pace: no frame reaches a channel before its offset.
TEST(SimReplay, FramesComeAtTheirOffsetsOnCanChannels) {
    std::vector<vcisim::LogFrame> log;
    std::string error;
    // Offsets of 0, 5 and 50 ms from the first frame.
    ASSERT_TRUE(vcisim::parse_candump("(10.000000) can0 100#01\n(10.005000) can0 101#02\n"
                                      "(10.050000) can0 102#03\n",
                                      log, error));
    vcisim::Vehicle v;
    // With no ECUs and no broadcasts, the replay is the only traffic on the bus.
    v.set_model({}); // no ECUs, no broadcasts
    v.set_replay(log);
    uint16_t can = 0, iso = 0;
    ASSERT_EQ(v.connect(1, vcisim::PROTO_CAN, 0, 500000, false, can), 0);
    // An ISO 15765 channel on the same bus, to show replayed frames reach only the raw CAN
    // channel.
    ASSERT_EQ(v.connect(1, vcisim::PROTO_ISO15765, 0, 500000, false, iso), 0);
    const auto t0 = vcisim::SimClock::now();
    vcisim::Filter all;
    all.type = vcisim::FILTER_PASS;
    all.mask_size = 4;
    uint16_t fid = 0;
    ASSERT_EQ(v.add_filter(*v.find(can), all, fid), 0); // the log starts here
    bool queued = false;
    // At 4 ms only the frame at offset 0 is due; the one at 5 ms must wait.
    v.run_bus(t0 + std::chrono::milliseconds(4), "", queued);
    EXPECT_EQ(v.find(can)->rx.size(), 1u);
    // At 49 ms the 5 ms frame has arrived and the 50 ms one has not.
    v.run_bus(t0 + std::chrono::milliseconds(49), "", queued);
    EXPECT_EQ(v.find(can)->rx.size(), 2u);
    // run_bus returns when it next needs to run; once the log is spent nothing is pending.
    auto next = v.run_bus(t0 + std::chrono::seconds(1), "", queued);
    ASSERT_EQ(v.find(can)->rx.size(), 3u);
    // Received data holds the identifier in four bytes, high first, then the payload: 0x102 and
    // 0x03 give 0, 0, 1, 2, 3.
    EXPECT_EQ(v.find(can)->rx[2].data, (vcisim::CanData{0, 0, 1, 2, 3}));
    EXPECT_EQ(next, vcisim::SimClock::time_point::max()); // played once
    EXPECT_TRUE(v.find(iso)->rx.empty());
}

} // namespace
