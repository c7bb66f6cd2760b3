// vkpt driven as a user drives it: the program loads the real library and talks to the
// simulated VCI of this process; output and exit status are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program.h"
#include "sim_boot.h"
#include "test_support.h"
#include "vci_sim.h"
#include "vehicle/sim_traffic.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::split_lines;
// Declared here and defined in a later unnamed-namespace block of this file, which is the same
// namespace. This lets the tests above call it.
std::vector<std::string> folder_files(const std::string &dir);

// The forms of device name vkpt takes, as its refusals list them.
constexpr char FORMS[] = "vk0;nADDRESS (network), vk0;cPORT (serial port), vk0;bNAME or vk0;mMAC "
                         "(BLE), vk0;h:RELAY;u:USER;s:SERIAL[;p:PIN][;t:TYPE] (relay), or N "
                         "(entry N of vkpt scan)";

// Binds the program's path, so each test supplies only the arguments.
struct Proc : testsupport::Program {
    explicit Proc(const std::vector<std::string> &args) : Program(VKPT_PATH, args) {}
};
using testsupport::Result;

// Starts the program and waits up to timeout_ms. The Result carries the exit status and both
// outputs, which the tests compare.
Result run(const std::vector<std::string> &args, int timeout_ms = testsupport::HARD_TIMEOUT_MS) {
    return Proc(args).finish(timeout_ms);
}

// Command bytes as the simulator records them in each Request's cmd, matched against what
// commands() returns.
constexpr uint8_t CMD_CONNECT = 0x41;
constexpr uint8_t CMD_DISCONNECT = 0x42;
constexpr uint8_t CMD_CLOSE = 0x55;

// Parses one JSON text; null when it does not parse.
struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    // A missing or non-string value comes back as "<missing KEY>", so a failed comparison names
    // the key.
    std::string str(const char *key) const {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
        return cJSON_IsString(v) ? v->valuestring : "<missing " + std::string(key) + ">";
    }
    const cJSON *item(const char *key) const { return cJSON_GetObjectItemCaseSensitive(root, key); }
    cJSON *root;
};

std::string item_str(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "<missing>";
}

// Returns -1 when the key is absent or not a number. No expectation in these tests compares
// against -1.
double item_num(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// A log line without the call's elapsed time at its end (" 0ms"), which varies with load.
std::string without_elapsed(const std::string &line) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || line.size() < space + 4 ||
        line.compare(line.size() - 2, 2, "ms") != 0 ||
        line.find_first_not_of("0123456789", space + 1) != line.size() - 2)
        return line;
    return line.substr(0, space);
}

// Keeps the low eight bits of each int, so lists like {0, 0, 7, 0xE8} need no casts.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

class Vkpt : public ::testing::Test {
  protected:
    // No vehicle is loaded here; the tests that need one load it themselves.
    void SetUp() override {
        addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        device = "vk0;n" + addr;
    }

    // Arguments for a command against this test's simulator.
    std::vector<std::string> cmd(std::initializer_list<std::string> args) const {
        // --lib and -d come first, so each run uses the built library and this test's simulator.
        std::vector<std::string> all = {"--lib", J2534VK_SO_PATH, "-d", device};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // The command bytes of every request recorded since start or the last clear_requests, across
    // all runs in the test.
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> out;
        for (const vcisim::Request &r : sim.requests())
            out.push_back(r.cmd);
        return out;
    }

    // The session ended properly: the last commands are a disconnect (when a channel was
    // connected) and the close, and the simulator holds no open device.
    void expect_closed(bool had_channel) {
        std::vector<uint8_t> c = commands();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back(), CMD_CLOSE);
        if (had_channel) {
            ASSERT_GE(c.size(), 2u);
            EXPECT_EQ(c[c.size() - 2], CMD_DISCONNECT);
        }
        EXPECT_FALSE(sim.state().opened);
    }

    // Connect flags of the last connect request.
    uint32_t connect_flags() {
        // 0xFFFFFFFF means no connect was recorded. Each later connect overwrites the flags, so
        // the last one wins. The flags are payload bytes 4 to 7, little-endian.
        uint32_t flags = 0xFFFFFFFF;
        for (const vcisim::Request &r : sim.requests())
            if (r.cmd == CMD_CONNECT && r.payload.size() >= 8)
                flags = r.payload[4] | r.payload[5] << 8 | r.payload[6] << 16 |
                        static_cast<uint32_t>(r.payload[7]) << 24;
        return flags;
    }

    // Waits until a channel of the simulator has `filters` filters.
    bool wait_channel_ready(uint16_t number, size_t filters) {
        // Polls a snapshot of the vehicle state every 10 ms for up to 5 s. Tests use it to know
        // that a background program has connected and set its filters before frames are injected
        // or sent.
        auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            vcisim::VehicleState v = sim.vehicle();
            const vcisim::Channel *ch = v.channel(number);
            if (ch && ch->filters.size() >= filters) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    vcisim::Simulator sim;
    std::string addr, device;
};

TEST_F(Vkpt, InfoPrintsVersionsAndClosesTheDevice) {
    vcisim::DeviceState st = sim.state();
    // These values drive the expected output: 1310 prints in decimal, 0x00C4 as the eight hex
    // digits 000000C4, and the serial as 9001.
    st.fw_version = 1310;
    st.hw_version = 0x00C4;
    st.serial = 9001;
    sim.set_state(st);

    Result r = run(cmd({"info"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "device    " + device);
    EXPECT_EQ(lines[1], "firmware  FW:1310;HW:000000C4;SN:9001");
    EXPECT_EQ(lines[2], std::string("library   2.0.0.213 (") + J2534VK_SO_PATH + ")");
    EXPECT_EQ(lines[3], "api       04.04");
    // Only the prefix is fixed; the rest of the status line is not compared.
    EXPECT_EQ(lines[4].rfind("status    tp:", 0), 0u) << lines[4];
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "battery   12.650 V");
    EXPECT_EQ(r.err, "");
    expect_closed(false);

    // Without --lib the library of the build tree beside the program is loaded.
    r = run({"-d", device, "--json", "info"});
    ASSERT_EQ(r.rc, 0) << r.err;
    {
        Json j(r.out);
        ASSERT_NE(j.root, nullptr) << r.out;
        // realpath resolves links and relative parts on both sides before the comparison. It
        // returns malloc'd strings, which are freed below.
        char *found = realpath(j.str("library_path").c_str(), nullptr);
        char *built = realpath(J2534VK_SO_PATH, nullptr);
        ASSERT_TRUE(found && built) << r.out;
        EXPECT_STREQ(found, built);
        free(found);
        free(built);
    }

    r = run(cmd({"--json", "info"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    EXPECT_EQ(j.str("firmware"), "FW:1310;HW:000000C4;SN:9001");
    EXPECT_EQ(j.str("library"), "2.0.0.213");
    EXPECT_EQ(j.str("api"), "04.04");
    EXPECT_EQ(j.str("device"), device);
    EXPECT_TRUE(cJSON_IsObject(j.item("status")));
}

TEST_F(Vkpt, OpensARelayedDevice) {
    // A second simulator runs as a relay. The device name reaches it through its h:, u: and s:
    // parts.
    vcisim::Simulator relay;
    std::string at = testsupport::unique_loopback();
    ASSERT_TRUE(relay.start_relay(at));
    Result r = run({"--lib", J2534VK_SO_PATH, "-d", "vk0;h:" + at + ";u:me;s:42", "info"});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    // This firmware line is the relay simulator's own state, not the fixture simulator's.
    EXPECT_EQ(lines[1], "firmware  FW:1203;HW:00001A2B;SN:345");
    std::vector<vcisim::Request> reqs = relay.requests();
    ASSERT_GE(reqs.size(), 2u);
    // The relay's second recorded request has command byte 0x7E, and the session ends with the
    // close.
    EXPECT_EQ(reqs[1].cmd, 0x7E);
    EXPECT_EQ(reqs.back().cmd, CMD_CLOSE);
}

TEST_F(Vkpt, UdsVinReadPrintsHexAndVin) {
    vcisim::DeviceState st = sim.state();
    st.vin = "1VK0TEST5N0000815";
    sim.set_state(st);

    // Request bytes may come as separate arguments or as one hex string, as in the JSON run below.
    // Both forms print spaced.
    Result r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "22", "F1", "90"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "> 7E0  22 F1 90\n"
                     "< 7E8  62 F1 90 31 56 4B 30 54 45 53 54 35 4E 30 30 30 30 38 31 35\n"
                     "VIN  1VK0TEST5N0000815\n");
    EXPECT_EQ(r.err, "");
    expect_closed(true);

    // --json may follow the command name. The response then comes as one hex string without
    // spaces.
    r = run(cmd({"uds", "--json", "--tx", "7E0", "--rx", "7E8", "22F190"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    EXPECT_EQ(j.str("request"), "22F190");
    EXPECT_EQ(j.str("response"), "62F190"
                                 "31564B305445535435"
                                 "4E30303030383135");
    EXPECT_EQ(j.str("vin"), "1VK0TEST5N0000815");
    EXPECT_TRUE(cJSON_IsTrue(j.item("positive")));
}

// Two terminals on one VCI: a monitor hears what another vkpt sends and the ECU's answers.
TEST_F(Vkpt, MonitorHearsWhatAnotherHostSends) {
    // The monitor runs in the background until it has five frames or ten seconds have passed.
    Proc mon(cmd({"monitor", "-p", "CAN", "-b", "500000", "-n", "5", "-t", "10"}));
    // Channel 1 with one filter means the monitor's pass-all filter is in place, so nothing sent
    // after this point can be missed.
    ASSERT_TRUE(wait_channel_ready(1, 1));
    Result r = run(cmd({"send", "-p", "CAN", "-b", "500000", "123#0102"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "22", "F1", "90"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    // No VIN was set, so the answer carries the simulator's default VIN.
    EXPECT_EQ(split_lines(r.out).back(), "VIN  WVKSIM00000000042");
    r = mon.finish();
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> heard;
    for (const std::string &line : split_lines(r.out))
        heard.push_back(line.substr(std::min(line.size(), line.find('.') + 7)));
    // The answer is 20 bytes: 62 F1 90 plus 17 VIN characters. The first frame (10 14) carries six
    // bytes and frames 21 and 22 carry seven each, 6 + 7 + 7 = 20. The request goes out as one
    // padded single frame.
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "  123       [2]  01 02",
                         "  7E0       [8]  03 22 F1 90 00 00 00 00",
                         "  7E8       [8]  10 14 62 F1 90 57 56 4B",
                         "  7E8       [8]  21 53 49 4D 30 30 30 30",
                         "  7E8       [8]  22 30 30 30 30 30 34 32",
                     }));
}

TEST_F(Vkpt, UdsOtherAnswersAndMissingAnswer) {
    // Tester present: positive answer, no VIN line.
    Result r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "3E00"}));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "> 7E0  3E 00\n< 7E8  7E 00\n");

    // Negative response: printed, named, exit 5.
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "2E F1 90 00"}));
    // A negative answer gives exit 5. The answer is printed on standard output and named on
    // standard error.
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.out, "> 7E0  2E F1 90 00\n< 7E8  7F 2E 11\n");
    EXPECT_EQ(r.err, "vkpt: negative response 0x11 (serviceNotSupported) to service 2E\n");
    expect_closed(true);

    // 3E 80 suppresses the answer: exit 4 after the wait, device closed.
    auto t0 = Clock::now();
    // 3E 80 sets the suppress bit, so no answer comes. -t 0.3 bounds the wait, and the whole run
    // must stay under three seconds.
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "-t", "0.3", "3E80"}));
    EXPECT_EQ(r.rc, 4);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(r.err, "vkpt: no answer from 7E8 within 0.3 s\n");
    expect_closed(true);

    // Answers from another identifier are not the answer.
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E9", "-t", "0.3", "22F190"}));
    // Only 7E8 answers 22 F1 90. With --rx 7E9 that answer is ignored, and the run ends as if
    // nothing had come.
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.err, "vkpt: no answer from 7E9 within 0.3 s\n");
}

// The helpers against the default vehicle; the ECU keeps its state between the runs.
TEST_F(Vkpt, UdsHelpersPrintDecodedResults) {
    std::string error;
    // The shipped vehicle is used instead of the default state. The steps below depend on its ECU
    // keeping session and security state from one run to the next.
    ASSERT_TRUE(sim.load_vehicle(std::string(J2534VK_SOURCE_DIR) + "/share/vehicle.json", error))
        << error;
    auto uds = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all = cmd({"uds", "--tx", "7E0", "--rx", "7E8"});
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    };
    struct Step {
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    // Order matters: security is refused in the default session (7F 27 7F, exit 5) and succeeds
    // only after 10 03. Seed 3A5C7E91 XOR 0xA5A5A5A5 is 0x9FF9DB34; plus 0x1234 that gives the key
    // 9FF9ED68. In the 59 02 FF answer, each four bytes are one DTC: 03 01 00 2F is P0301-00 with
    // status 2F, whose bits 0, 1, 2, 3 and 5 give the five names. Status 24 has bits 2 and 5.
    const Step steps[] = {
        {{"dtc"},
         0,
         "> 7E0  19 02 FF\n< 7E8  59 02 FF 03 01 00 2F 01 17 00 24\n"
         "DTC  P0301-00  status 2F  testFailed,testFailedThisOperationCycle,pendingDTC,"
         "confirmedDTC,testFailedSinceLastClear\n"
         "DTC  P0117-00  status 24  pendingDTC,testFailedSinceLastClear\n"},
        {{"read", "F187", "F40C"},
         0,
         "> 7E0  22 F1 87\n< 7E8  62 F1 87 56 4B 2D 45 4E 47 2D 30 30 30 31\n"
         "F187  56 4B 2D 45 4E 47 2D 30 30 30 31  \"VK-ENG-0001\"\n"
         "> 7E0  22 F4 0C\n< 7E8  62 F4 0C 0B B8\nF40C  0B B8  \"..\"\n"},
        {{"security", "1"}, 5, "> 7E0  27 01\n< 7E8  7F 27 7F\n"},
        {{"10", "03"}, 0, "> 7E0  10 03\n< 7E8  50 03 00 32 01 F4\n"},
        {{"security", "1", "9FF9ED68"},
         0,
         "> 7E0  27 01\n< 7E8  67 01 3A 5C 7E 91\nseed  3A 5C 7E 91\n"
         "> 7E0  27 02 9F F9 ED 68\n< 7E8  67 02\nunlocked\n"},
        {{"clear-dtc"}, 0, "> 7E0  14 FF FF FF\n< 7E8  54\nDTCs cleared\n"},
        {{"dtc", "08"}, 0, "> 7E0  19 02 08\n< 7E8  59 02 FF\nno DTCs\n"},
    };
    for (const Step &s : steps) {
        // Adds the step's first word to every failure raised inside the loop.
        SCOPED_TRACE(s.args[0]);
        Result r = uds(s.args);
        EXPECT_EQ(r.rc, s.rc) << r.err;
        EXPECT_EQ(r.out, s.out);
    }
    Result r = run(cmd({"--json", "uds", "--tx", "7E0", "--rx", "7E8", "read", "F187"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    // cJSON_GetObjectItem matches keys case-insensitively. Each DID is a key of "dids" with a hex
    // form and a text form.
    const cJSON *did = cJSON_GetObjectItem(j.item("dids"), "F187");
    EXPECT_EQ(item_str(did, "hex"), "564B2D454E472D30303031");
    EXPECT_EQ(item_str(did, "text"), "VK-ENG-0001");
}

// Steps separated by commas go out on one connection, in turn; the first negative answer ends
// the run before the next step.
TEST_F(Vkpt, UdsSendsSeveralStepsOnOneConnection) {
    std::string error;
    ASSERT_TRUE(sim.load_vehicle(std::string(J2534VK_SOURCE_DIR) + "/share/vehicle.json", error))
        << error;
    // In the default session security is refused, and 10 03 is not sent after it.
    Result r = run(cmd({"--json", "uds", "--tx", "7E0", "--rx", "7E8", "security 1, 10 03"}));
    EXPECT_EQ(r.rc, 5);
    Json j(r.out);
    const cJSON *x = j.item("exchanges");
    ASSERT_EQ(cJSON_GetArraySize(x), 1) << r.out;
    EXPECT_EQ(item_str(cJSON_GetArrayItem(x, 0), "request"), "2701");
    EXPECT_EQ(item_str(cJSON_GetArrayItem(x, 0), "response"), "7F277F");
    expect_closed(true);

    // Clears the record so the counts below cover only the next run.
    sim.clear_requests();
    // A comma may end an argument ("03,") or stand on its own (","); both split steps. One connect
    // and one close in the counts show that all three steps share one connection.
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "10", "03,", "security", "1", "9FF9ED68", ",",
                 "22F187"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "> 7E0  10 03\n< 7E8  50 03 00 32 01 F4\n"
                     "> 7E0  27 01\n< 7E8  67 01 3A 5C 7E 91\nseed  3A 5C 7E 91\n"
                     "> 7E0  27 02 9F F9 ED 68\n< 7E8  67 02\nunlocked\n"
                     "> 7E0  22 F1 87\n< 7E8  62 F1 87 56 4B 2D 45 4E 47 2D 30 30 30 31\n");
    std::vector<uint8_t> c = commands();
    EXPECT_EQ(std::count(c.begin(), c.end(), CMD_CONNECT), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), CMD_CLOSE), 1);

    // Two commas in a row leave an empty step, which is refused as an input error with exit 2.
    r = run(cmd({"uds", "--tx", "7E0", "--rx", "7E8", "10 03,,3E00"}));
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "vkpt: empty request between commas (see vkpt --help)\n");
}

// What monitor --candump writes, the simulator's replay reads back.
TEST_F(Vkpt, MonitorCandumpLinesReadBackAsALog) {
    Proc p(cmd({"monitor", "--candump", "-p", "CAN", "-b", "500000", "-n", "2", "-t", "10"}));
    ASSERT_TRUE(wait_channel_ready(1, 1));
    vcisim::RxFrame a;
    // Protocol 5 is what the send test records for -p CAN. The rx_status 0x100 below marks the
    // 29-bit identifier.
    a.protocol = 5;
    a.timestamp = 1234567;
    // The first four data bytes are the identifier 0x7E8; the payload is 02 41 0D.
    a.data = bytes({0, 0, 7, 0xE8, 0x02, 0x41, 0x0D});
    vcisim::RxFrame b = a;
    b.rx_status = 0x100;
    b.timestamp = 1244567;
    b.data = bytes({0x18, 0xDA, 0xF1, 0x10});
    ASSERT_TRUE(sim.inject_rx(1, a));
    ASSERT_TRUE(sim.inject_rx(1, b));
    // The host time is read after injection. The window runs from one second before to ten seconds
    // after, because each line's time is the host's time at receipt.
    const double before = static_cast<double>(time(nullptr));
    Result r = p.finish();
    ASSERT_EQ(r.rc, 0) << r.err;
    // Host time at receipt, in seconds since the epoch, as candump -L writes it.
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string &l : lines) {
        // The expected shape is "(", ten digits of seconds, "." at index 11, six digits, and ")"
        // at index 18, as in "(1700000000.005000)".
        ASSERT_EQ(l.size() > 20 && l[0] == '(' && l[11] == '.' && l[18] == ')', true) << l;
        const double t = std::stod(l.substr(1, 17));
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, before + 10);
    }
    // After the parenthesis come the interface name can0, the identifier, '#', and the data in
    // hex. A 29-bit identifier has eight digits; a frame with no data leaves nothing after '#'.
    EXPECT_EQ(lines[0].substr(19), " can0 7E8#02410D");
    EXPECT_EQ(lines[1].substr(19), " can0 18DAF110#");
    std::vector<vcisim::LogFrame> log;
    std::string error;
    ASSERT_TRUE(vcisim::parse_candump(r.out, log, error)) << error;
    ASSERT_EQ(log.size(), 2u);
    // The VCI timestamps are 10000 µs apart, and the host times in the log must not spread the
    // frames any further.
    EXPECT_LE(log[1].offset_us, 10000u); // never more apart than the VCI saw them
    EXPECT_TRUE(log[1].ext);
}

TEST_F(Vkpt, SendWritesTheFramesInOneCall) {
    // One run sends three frames. A '.' between hex bytes is accepted, and "123#" sends an
    // identifier with no data.
    Result r = run(cmd(
        {"send", "-p", "CAN", "-b", "500000", "7E0#0210030000000000", "18DAF110#3E.00", "123#"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "sent 3 messages on CAN at 500000\n");
    // last_write holds the messages of one write call, so three entries show that all three went
    // out in a single call.
    std::vector<vcisim::TxMessage> w = sim.vehicle().last_write;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].protocol, 5u);
    EXPECT_EQ(w[0].tx_flags, 0u);
    EXPECT_EQ(w[0].data, bytes({0, 0, 7, 0xE0, 2, 0x10, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w[1].tx_flags, 0x100u); // 29-bit
    EXPECT_EQ(w[1].data, bytes({0x18, 0xDA, 0xF1, 0x10, 0x3E, 0x00}));
    EXPECT_EQ(w[2].data, bytes({0, 0, 1, 0x23}));
    // Having 11-bit and 29-bit frames in one run makes the channel take both identifier sizes.
    EXPECT_EQ(connect_flags(), 0x800u); // both identifier sizes on the channel
    expect_closed(true);

    // The channel's identifier size follows the frames, unless --flags says otherwise.
    struct Case {
        std::vector<std::string> extra;
        std::string frame;
        uint32_t flags;
    } cases[] = {
        {{}, "7DF#0201", 0u},
        {{}, "18DB33F1#0201", 0x100u},
        {{"--flags", "0x800"}, "7DF#0201", 0x800u},
    };
    // Each case is a new run. A frame of one size gives 0 (11-bit) or 0x100 (29-bit), and --flags
    // replaces that choice.
    for (const Case &c : cases) {
        // -p also accepts the protocol number, 5 here, at 250000 baud.
        std::vector<std::string> args = cmd({"send", "--json", "-p", "5", "-b", "250000"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(c.frame);
        r = run(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        Json j(r.out);
        ASSERT_NE(j.root, nullptr) << r.out;
        EXPECT_EQ(item_num(j.root, "sent"), 1);
        EXPECT_EQ(connect_flags(), c.flags) << c.frame;
    }
}

TEST_F(Vkpt, SendFailuresNameTheStep) {
    // The VCI takes one of two: not a success.
    vcisim::DeviceState st = sim.state();
    // The simulator takes only one of the two messages, so the write is partial and the exit
    // status is 1.
    st.accept_limit = 1;
    sim.set_state(st);
    Result r = run(cmd({"send", "-p", "CAN", "-b", "500000", "7E0#01", "7E0#02"}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "vkpt: PassThruWriteMsgs accepted 1 of 2 messages\n");
    expect_closed(true);

    // ISO 15765 without a flow-control filter: the library's status and text.
    r = run(cmd({"send", "-p", "ISO15765", "-b", "500000", "7E0#3E00"}));
    EXPECT_EQ(r.rc, 1);
    std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("vkpt: PassThruWriteMsgs failed: ERR_NO_FLOW_CONTROL (23)", 0), 0u)
        << r.err;
    // The line the library logged for the call, in the device's log file, which is named.
    const std::string logs = testsupport::config_home() + "/Morlint/vklogs/id0_";
    EXPECT_EQ(err[1].rfind("vkpt: logged in " + logs, 0), 0u) << err[1];
    const size_t colon = err[1].find(".mlog: ");
    ASSERT_NE(colon, std::string::npos) << err[1];
    EXPECT_EQ(without_elapsed(err[1].substr(colon + 7)), "E j0 wr 1 1000 1 > ERR_NO_FLOW_CONTROL");
    // "vkpt: logged in " is 16 characters, so the path starts at index 16. It ends five characters
    // past the ".mlog: " match, which keeps ".mlog".
    const std::string file = err[1].substr(16, colon + 5 - 16);
    // The printed line appears in that file exactly as written.
    EXPECT_NE(testsupport::read_file(file).find(err[1].substr(colon + 7)), std::string::npos);
    expect_closed(true);
}

TEST_F(Vkpt, FailingCallPrintsStatusAndLastErrorText) {
    vcisim::DeviceState st = sim.state();
    st.last_error_text = "bus off on pins 6/14";
    sim.set_state(st);
    vcisim::Fault f;
    f.kind = vcisim::Fault::STATUS;
    f.status = 7; // ERR_FAILED: the library fetches the VCI's text
    // The armed fault makes the connect command answer status 7. The library then fetches
    // last_error_text, set above.
    sim.arm(CMD_CONNECT, f);

    // monitor connects first, so the failure comes from PassThruConnect and nothing reaches
    // standard output.
    Result r = run(cmd({"monitor", "-p", "CAN", "-b", "500000", "-t", "1"}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "vkpt: PassThruConnect failed: ERR_FAILED (7): bus off on pins 6/14");
    // The logged line lists the connect's protocol, baud and flags, and ends with the VCI's text.
    EXPECT_EQ(without_elapsed(err[1].substr(err[1].find(".mlog: ") + 7)),
              "E j0 conn CAN 500000 CAN_ID_BOTH > bus off on pins 6/14");
    // No channel was connected, so only the close is checked.
    expect_closed(false);

    // The same failure in JSON: an error object with the call, the status name, the code, the text
    // and the exit status.
    r = run(cmd({"--json", "uds", "--tx", "7E0", "--rx", "7E8", "22F190"}));
    EXPECT_EQ(r.rc, 1);
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    const cJSON *e = j.item("error");
    ASSERT_TRUE(cJSON_IsObject(e)) << r.out;
    EXPECT_EQ(item_str(e, "call"), "PassThruConnect");
    EXPECT_EQ(item_str(e, "status"), "ERR_FAILED");
    EXPECT_EQ(item_num(e, "code"), 7);
    EXPECT_EQ(item_str(e, "text"), "bus off on pins 6/14");
    EXPECT_EQ(item_num(e, "exit"), 1);
}

TEST_F(Vkpt, UnreachableDeviceFailsOpenQuickly) {
    // With the simulator stopped, nothing listens at the address.
    sim.stop();
    auto t0 = Clock::now();
    Result r = run(cmd({"info"}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(r.out, "");
    // The status and text, the line the library logged with the address, and what the address
    // answers.
    EXPECT_EQ(r.err, "vkpt: PassThruOpen failed: ERR_DEVICE_NOT_CONNECTED (8): Connect timeout "
                     "(2s) or fail\n"
                     "vkpt: the library logged: E j0 open_lan " +
                         addr +
                         " > Connect timeout (2s) or fail\n"
                         "vkpt: " +
                         addr + " port 53983: Connection refused\n");

    // In JSON, the logged lines form an array (one line for the network open) and the probe's
    // answer is plain text.
    r = run(cmd({"--json", "info"}));
    Json j(r.out);
    const cJSON *e = j.item("error");
    ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(e, "log_lines")), 1) << r.out;
    EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(e, "log_lines"), 0)->valuestring,
                 ("E j0 open_lan " + addr + " > Connect timeout (2s) or fail").c_str());
    EXPECT_EQ(item_str(e, "probe"), addr + " port 53983: Connection refused");

    // A relay that is not there: every error line of the open, and the relay port's answer.
    r = run({"--lib", J2534VK_SO_PATH, "-d", "vk0;h:" + addr + ";u:me;s:42", "info"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "vkpt: PassThruOpen failed: ERR_DEVICE_NOT_CONNECTED (8): TCP connect to " +
                         addr +
                         ":53984 failed\n"
                         "vkpt: the library logged: E j0 open_tls > TCP connect to " +
                         addr +
                         ":53984 failed\n"
                         "vkpt: the library logged: E pt_lib open DevHub connect to " +
                         addr +
                         " failed: 8\n"
                         "vkpt: " +
                         addr + " port 53984: Connection refused\n");
}

TEST_F(Vkpt, MonitorPrintsReceivedMessages) {
    // -b is not given, so the channel's baud is checked against the default.
    Proc p(cmd({"monitor", "-p", "CAN", "-n", "3", "-t", "10"}));
    ASSERT_TRUE(wait_channel_ready(1, 1));              // the pass-all filter is in place
    EXPECT_EQ(sim.vehicle().channel(1)->baud, 500000u); // -b's default
    vcisim::RxFrame a;
    a.protocol = 5;
    a.timestamp = 1234567;
    a.data = bytes({0, 0, 7, 0xE8, 0x02, 0x41, 0x0D});
    vcisim::RxFrame b;
    b.protocol = 5;
    b.rx_status = 0x108; // TX_DONE, 29-bit
    b.timestamp = 42;
    b.data = bytes({0x18, 0xDA, 0xF1, 0x10});
    vcisim::RxFrame c;
    c.protocol = 5;
    // A status bit with no name is printed as a hex number after the data.
    c.rx_status = 0x40000000;
    // Timestamps are microseconds printed as seconds with six decimals: 3000000000 becomes
    // 3000.000000 and 42 becomes 0.000042.
    c.timestamp = 3000000000u;
    c.data = bytes({0, 0, 0, 0x12, 0xFF});
    ASSERT_TRUE(sim.inject_rx(1, a));
    ASSERT_TRUE(sim.inject_rx(1, b));
    // Frames print in arrival order, not sorted by timestamp. The bracketed length counts data
    // bytes after the identifier, which is 0 for frame b.
    ASSERT_TRUE(sim.inject_rx(1, c));
    Result r = p.finish();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "     1.234567  7E8       [3]  02 41 0D\n"
                     "     0.000042  18DAF110  [0]    TX_DONE,EXT29\n"
                     "  3000.000000  012       [1]  FF  0x40000000\n");
    // A monitor on CAN connects with the flags for both identifier sizes.
    EXPECT_EQ(connect_flags(), 0x800u);
    expect_closed(true);
}

TEST_F(Vkpt, MonitorJsonLinesAndFilters) {
    // --filter MASK:PATTERN becomes a pass filter, with mask and pattern each written as four
    // big-endian bytes.
    Proc p(cmd({"monitor", "--json", "-p", "CAN", "-b", "500000", "--filter", "7F0:7E0", "-n", "1",
                "-t", "10"}));
    ASSERT_TRUE(wait_channel_ready(1, 1));
    vcisim::VehicleState v = sim.vehicle();
    const vcisim::Filter &flt = v.channel(1)->filters[0];
    EXPECT_EQ(flt.type, 1); // pass
    EXPECT_EQ(flt.mask_size, 4);
    EXPECT_EQ(std::vector<uint8_t>(flt.mask.begin(), flt.mask.begin() + 4), bytes({0, 0, 7, 0xF0}));
    EXPECT_EQ(std::vector<uint8_t>(flt.pattern.begin(), flt.pattern.begin() + 4),
              bytes({0, 0, 7, 0xE0}));

    vcisim::RxFrame a;
    a.protocol = 5;
    a.rx_status = 0x8;
    a.timestamp = 7;
    // 0x7E8 masked with 0x7F0 is 0x7E0, so this frame would pass the filter in any case.
    a.data = bytes({0, 0, 7, 0xE8, 0xAB});
    ASSERT_TRUE(sim.inject_rx(1, a)); // injected frames bypass the simulator's filters
    Result r = p.finish();
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    Json j(lines[0]);
    ASSERT_NE(j.root, nullptr) << lines[0];
    EXPECT_EQ(j.str("id"), "7E8");
    EXPECT_EQ(j.str("data"), "AB");
    EXPECT_EQ(j.str("protocol"), "CAN");
    // The timestamp is a number in microseconds. rx_status 0x8 shows as the single flag TX_DONE.
    EXPECT_EQ(item_num(j.root, "timestamp_us"), 7);
    const cJSON *flags = j.item("flags");
    ASSERT_EQ(cJSON_GetArraySize(flags), 1);
    EXPECT_STREQ(cJSON_GetArrayItem(flags, 0)->valuestring, "TX_DONE");

    // ISO 15765 takes flow-control filters.
    Proc q(cmd(
        {"monitor", "-p", "ISO15765", "-b", "500000", "--filter", "FFFFFFFF:7E8:7E0", "-t", "10"}));
    // The first monitor has finished; the new session's channel is number 1 again.
    ASSERT_TRUE(wait_channel_ready(1, 1));
    v = sim.vehicle();
    EXPECT_EQ(v.channel(1)->filters[0].type, 3);
    EXPECT_EQ(std::vector<uint8_t>(v.channel(1)->filters[0].flow_control.begin(),
                                   v.channel(1)->filters[0].flow_control.begin() + 4),
              bytes({0, 0, 7, 0xE0}));
    // Without -n, SIGTERM ends the monitor, and it exits 0.
    q.signal(SIGTERM);
    EXPECT_EQ(q.finish().rc, 0);
}

TEST_F(Vkpt, MonitorStopsByTimeAndByCtrlC) {
    // -t alone: a quiet bus is no failure.
    Result r = run(cmd({"monitor", "-p", "CAN", "-b", "500000", "-t", "0.3"}));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // -n with -t: too few messages in time is exit 4.
    r = run(cmd({"monitor", "-p", "CAN", "-b", "500000", "-n", "2", "-t", "0.3"}));
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.err, "vkpt: monitor: 0 of 2 messages within 0.3 s\n");
    expect_closed(true);

    // Ctrl-C while the bus streams: the session is closed and the exit status is 0.
    vcisim::DeviceState st = sim.state();
    // stream_frames makes the simulator stream frames, so the Ctrl-C lands while traffic flows.
    st.stream_frames = 8;
    sim.set_state(st);
    // Clears the record so that expect_closed below sees only this run's requests.
    sim.clear_requests();
    Proc p(cmd({"monitor", "-p", "CAN", "-b", "500000"}));
    // Waits up to 5 s for a frame line, so the monitor is reading when SIGINT arrives.
    ASSERT_TRUE(p.wait_output("00010203  [4]  04 05 06 07\n", 5000));
    auto t0 = Clock::now();
    p.signal(SIGINT);
    r = p.finish();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_closed(true);
}

TEST_F(Vkpt, IoctlGetSetAndVbatt) {
    // Several steps run on one connection. Parameters are accepted by name, by number (3 prints as
    // LOOPBACK) or in lowercase, and -b sets DATA_RATE.
    Result r = run(cmd({"ioctl", "-b", "250000", "get", "DATA_RATE", "3", "set", "LOOPBACK=1",
                        "get", "loopback", "vbatt"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "DATA_RATE=250000");
    EXPECT_EQ(lines[1], "LOOPBACK=0");
    EXPECT_EQ(lines[2], "LOOPBACK=1 (set)");
    EXPECT_EQ(lines[3], "LOOPBACK=1");
    // VBATT prints in volts with three decimals; the JSON run below gives the same reading as
    // 12650 mV.
    EXPECT_EQ(lines[4], "VBATT=12.650 V");
    expect_closed(true);

    {
        Result v = run(cmd({"--json", "vbatt"}));
        ASSERT_EQ(v.rc, 0) << v.err;
        Json j(v.out);
        ASSERT_NE(j.root, nullptr) << v.out;
        EXPECT_EQ(item_num(j.root, "vbatt_mv"), 12650);
    }

    // A parameter the VCI refuses: the failing step, named, in one line.
    r = run(cmd({"ioctl", "get", "0x20000"}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vkpt: PassThruIoctl(GET_CONFIG) failed: ERR_NOT_SUPPORTED (1): ", 0), 0u)
        << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 2u);

    // The lambda runs at once to build the Fault. Command byte 0x4A then answers ERR_FAILED, and
    // the JSON error names the vbatt call.
    sim.arm(0x4A, [] {
        vcisim::Fault f;
        f.kind = vcisim::Fault::STATUS;
        f.status = 7; // ERR_FAILED
        return f;
    }());
    r = run(cmd({"--json", "vbatt"}));
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(item_str(j.item("error"), "call"), "PassThruIoctl(READ_VBATT)");
    // Armed faults stay in place until they are cleared.
    sim.clear_faults();
}

// Input errors end before the library is loaded: exit 2, one line, no connection.
TEST_F(Vkpt, BadInputIsRefusedWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{}, "no command given"},
        {{"info", "--bogus"}, "unknown option --bogus"},
        {{"info", "-p", "CAN"}, "-p does not apply to info"},
        {{"monitor", "-b", "500000"}, "monitor needs -p PROTOCOL"},
        {{"monitor", "-p", "KLINE", "-b", "10400"}, "unknown protocol \"KLINE\""},
        {{"monitor", "-p", "CAN", "-b", "fast"}, "bad value for -b: \"fast\""},
        {{"monitor", "-p", "ISO15765", "-b", "500000"},
         "monitor on ISO15765 needs --filter MASK:PATTERN:FLOWID"},
        {{"monitor", "-p", "CAN", "-b", "500000", "--filter", "7FF"},
         "bad filter \"7FF\" (MASK:PATTERN[:FLOWID] in hex expected)"},
        {{"monitor", "-p", "CAN", "-b", "500000", "-t", "-1"}, "bad value for -t: \"-1\""},
        {{"send", "-p", "CAN", "-b", "500000", "7E0"}, "bad frame \"7E0\" (ID#DATA expected)"},
        {{"send", "-p", "CAN", "-b", "500000", "800#00"}, "CAN identifier \"800\" out of range"},
        {{"send", "-p", "CAN", "-b", "500000", "18DAF1#00"},
         "bad CAN identifier \"18DAF1\" (1-3 hex digits for 11-bit, 8 for 29-bit)"},
        {{"send", "-p", "CAN", "-b", "500000", "7E0#0G"},
         "bad hex bytes \"0G\" (pairs of hex digits expected)"},
        {{"send", "-p", "CAN", "-b", "500000", "7E0#123"},
         "bad hex bytes \"123\" (pairs of hex digits expected)"},
        {{"send", "-p", "CAN", "-b", "500000", "7E0#010203040506070809"},
         "frame \"7E0#010203040506070809\" has 9 data bytes, CAN takes at most 8"},
        {{"send", "-p", "CAN", "-b", "500000"}, "send needs at least one ID#DATA"},
        {{"uds", "--rx", "7E8", "22F190"}, "uds needs --tx ID and --rx ID"},
        {{"uds", "--tx", "7E0", "--rx", "7E8"}, "uds needs the request bytes in hex"},
        {{"uds", "--tx", "7E0", "--rx", "7E8", "22 F"},
         "bad hex bytes \"22 F\" (pairs of hex digits expected)"},
        {{"ioctl"}, "ioctl needs get, set or vbatt"},
        {{"ioctl", "set", "LOOPBACK"}, "set needs PARAM=VALUE, got \"LOOPBACK\""},
        {{"ioctl", "get", "NO_SUCH_PARAM"}, "unknown parameter \"NO_SUCH_PARAM\""},
        {{"ioctl", "set", "DATA_RATE=fast"}, "bad value in \"DATA_RATE=fast\""},
        {{"ioctl", "get"}, "get needs at least one parameter"},
        {{"vbatt", "now"}, "unexpected \"now\""},
    };
    // Every case runs without --lib against the live simulator.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-d", device};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        // Labels failures with the first argument, or with a marker when there are no arguments.
        std::string what = c.args.empty() ? "(no arguments)" : c.args[0] + " ...";
        EXPECT_EQ(r.rc, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "vkpt: " + c.err + " (see vkpt --help)\n") << what;
    }
    // The count covers every run in the loop; 0 shows that each refusal came before the device was
    // reached.
    EXPECT_EQ(sim.connections_accepted(), 0);

    // With --json the error is an object on standard output as well.
    Result r = run({"--json", "send", "-p", "CAN", "-b", "500000", "7E0"});
    EXPECT_EQ(r.rc, 2);
    Json j(r.out);
    ASSERT_NE(j.root, nullptr) << r.out;
    EXPECT_EQ(item_num(j.item("error"), "exit"), 2);
}

// A name the library would not open as written is refused before anything is loaded, with
// the accepted forms; the configured device (this test's simulator) is never opened instead.
TEST_F(Vkpt, BadDeviceNamesAreRefusedNeverTheConfiguredDevice) {
    // The current device in this configuration is this test's simulator. A name that fell back to
    // the configured device would therefore show up as a connection.
    const std::string dir = testsupport::config_home() + "/Morlint";
    testsupport::make_dir(dir);
    testsupport::write_file(dir + "/j2534.json",
                            R"({"current_device":0,"devices":[{"sn":"VK1","interface":[)"
                            R"({"type":"n","ip":")" +
                                addr + R"("}]}]})");
    // Each name is paired with the reason its refusal gives. The address 127.0000.0000.0005 has 18
    // characters, more than the 16 the reason says the library reads.
    const struct {
        std::string name, why;
    } cases[] = {
        {addr, "it has no ';'"},
        {"vk0:n" + addr, "it has no ';'"},
        {"vk0;" + addr, "the letter after ';' is n, c, b, m or h:"},
        {"vk0;s1234", "the letter after ';' is n, c, b, m or h:"},
        {"vk0;n", "the address after the letter is empty"},
        {"vk0;n127.0000.0000.0005",
         "the library reads 16 characters of this address, so it would open another"},
        {"vk0;h:relay;s:42", "a relay name needs h:, u: and s:"},
        {"vk0;h:relay;u:me;s:4x2", "the serial number (s:) is a number up to 4294967295"},
        {"vk0;h:relay;u:me;p:12345;s:42", "the PIN (p:) has 6 digits"},
        {"vk0;h:relay;u:me;t:256;s:42", "the type (t:) is a number up to 255"},
    };
    for (const auto &c : cases) {
        // Each name is tried with two commands. flash is given the library file as its image, and
        // the name is still refused first.
        for (const char *command : {"info", "flash"}) {
            std::vector<std::string> args = {"--lib", J2534VK_SO_PATH, "-d", c.name, command};
            if (std::string(command) == "flash") args.push_back(J2534VK_SO_PATH);
            Result r = run(args);
            EXPECT_EQ(r.rc, 2) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            // An empty device field means no device was named before the refusal.
            EXPECT_EQ(r.device, "") << c.name; // refused before a device is named
            EXPECT_EQ(r.err, "vkpt: \"" + c.name + "\" is not a device name: " + c.why +
                                 "; the forms are " + FORMS + " (see vkpt --help)\n")
                << command;
        }
    }
    EXPECT_EQ(sim.connections_accepted(), 0);

    // Without -d the configured device is named, then opened.
    Result r = run({"--lib", J2534VK_SO_PATH, "info"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.device, device + " (configured)");
}

// Several vkpt use at once: each writes through a temporary file of its own, none fails, the
// file is whole afterwards and no temporary file is left.
TEST(VkptUse, ConcurrentWritersNeverFail) {
    // Points the system bus at a path that does not exist, so no BLE device is searched for.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const std::string dir = testsupport::config_home() + "/Morlint";
    constexpr int WRITERS = 8;
    // All eight programs start before any is waited for, so they run at the same time.
    std::vector<std::unique_ptr<Proc>> procs;
    for (int i = 0; i < WRITERS; ++i)
        procs.push_back(std::make_unique<Proc>(
            std::vector<std::string>{"use", "vk0;c/dev/vkpt-test-" + std::to_string(i)}));
    for (int i = 0; i < WRITERS; ++i) {
        Result r = procs[i]->finish();
        EXPECT_EQ(r.rc, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out.rfind("current device: vk0;c/dev/vkpt-test-", 0), 0u) << r.out;
    }
    Json j(testsupport::read_file(dir + "/j2534.json"));
    ASSERT_NE(j.root, nullptr);
    // At least two device entries must remain; the exact count is not checked.
    EXPECT_GE(cJSON_GetArraySize(j.item("devices")), 2);
    // Only the configuration file and the log folder may remain, so a leftover temporary file
    // fails here.
    for (const std::string &f : folder_files(dir))
        EXPECT_TRUE(f == "j2534.json" || f == "vklogs") << "left behind: " << f;
}

TEST_F(Vkpt, LibraryProblemsAreExitThree) {
    // A loadable library that is not ours: the first missing export is named.
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&cJSON_Parse), &info), 0);
    const std::string other = info.dli_fname;

    struct Case {
        std::string lib;
        std::string err_start;
    } cases[] = {
        {"/nonexistent/libj2534vk_v04_04.so",
         "vkpt: cannot load the library: /nonexistent/libj2534vk_v04_04.so: "},
        {other, "vkpt: " + other + " has no export PassThruOpen\n"},
    };
    for (const Case &c : cases) {
        Result r = run({"--lib", c.lib, "-d", device, "info"});
        // Library problems exit 3, with a single line and no connection.
        EXPECT_EQ(r.rc, 3) << c.lib;
        EXPECT_EQ(r.out, "") << c.lib;
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    }
    EXPECT_EQ(sim.connections_accepted(), 0);
}

// One table of boot and update results: what vkpt prints is what the README and the man page
// show, row by row.
TEST(VkptResults, TheTableIsTheOneOfTheReadmeAndTheManPage) {
    Result r = run({"help", "results"});
    ASSERT_EQ(r.rc, 0);
    // Drops the roff font escapes \fB and \fR (i += 2 plus the loop's ++ skips all three
    // characters). It also turns \- into - and drops '"' and '`', so README markdown, the man page
    // and the program's text compare equal.
    auto plain = [](std::string s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s.compare(i, 3, "\\fB") == 0 || s.compare(i, 3, "\\fR") == 0) {
                i += 2;
            } else if (s.compare(i, 2, "\\-") == 0) {
                out += '-';
                ++i;
            } else if (s[i] != '"' && s[i] != '`') {
                out += s[i];
            }
        }
        return out;
    };
    const std::string readme = plain(testsupport::read_file(J2534VK_SOURCE_DIR "/README.md"));
    const std::string page = plain(testsupport::read_file(J2534VK_SOURCE_DIR "/share/man/vkpt.1"));
    size_t rows = 0;
    for (const std::string &line : split_lines(r.out)) {
        const size_t code_end = line.find_first_of(' ', line.find_first_not_of(' '));
        const size_t next = line.find("; next: ");
        // Only rows that start with two spaces and contain "; next: " are checked; other lines are
        // skipped.
        if (line.rfind("  ", 0) != 0 || next == std::string::npos) continue;
        const std::string code =
            line.substr(line.find_first_not_of(' '), code_end - line.find_first_not_of(' '));
        // The meaning runs from two characters past the code's end up to "; next: ". The next step
        // is everything after those 8 characters.
        const std::string meaning = line.substr(code_end + 2, next - code_end - 2);
        const std::string then = line.substr(next + 8);
        ++rows;
        // In the README a row reads | code | meaning | next |.
        EXPECT_NE(readme.find("| " + code + " | " + plain(meaning) + " | " + plain(then) + " |"),
                  std::string::npos)
            << "README lacks " << line;
        // In the man page a row is .TP, then the code on its own line, then the meaning and the
        // next step on one line.
        EXPECT_NE(page.find(".TP\n" + code + "\n" + plain(meaning) + "; next: " + plain(then)),
                  std::string::npos)
            << "man page lacks " << line;
    }
    // Exactly 25 rows, so a lost or malformed row changes the count.
    EXPECT_EQ(rows, 25u);
}

TEST_F(Vkpt, HelpForEveryCommand) {
    Result r = run({"--help"});
    EXPECT_EQ(r.rc, 0);
    // Each command must start a help line, indented by two spaces and followed by a space.
    for (const char *c : {"scan", "use", "info", "monitor", "send", "uds", "ioctl", "vbatt"})
        EXPECT_NE(r.out.find("\n  " + std::string(c) + " "), std::string::npos) << c;
    r = run({"--version"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("vkpt 2.", 0), 0u) << r.out;
    EXPECT_EQ(split_lines(r.out).size(), 1u);
    for (const char *c : {"info", "monitor", "send", "uds", "ioctl", "vbatt"}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{c, "--help"}, std::vector<std::string>{"help", c}}) {
            r = run(args);
            EXPECT_EQ(r.rc, 0) << c;
            EXPECT_EQ(r.out.rfind(std::string("usage: vkpt [-d NAME] ") + c, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

} // namespace

namespace {

// Writes a 12-byte header of three little-endian 32-bit words (devs, 0, 0) before the body. For
// devs 9000 = 0x2328 the header starts 28 23 00 00, followed by eight zero bytes.
std::string update_file(const std::string &name, uint32_t devs, const std::string &body) {
    std::string head;
    for (uint32_t v : {devs, 0u, 0u})
        for (int i = 0; i < 4; ++i)
            head.push_back(static_cast<char>(v >> (8 * i)));
    std::string path = testsupport::config_home() + "/" + name;
    testsupport::write_file(path, head + body);
    return path;
}

} // namespace

TEST_F(Vkpt, OtaStreamsTheFileWithProgress) {
    std::string body(9000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + 3);
    std::string path = update_file("vkpt_update.bin", 9000, body);

    Result r = run(cmd({"--json", "ota", path}));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    // Three progress lines and then the result, so the body went out in three chunks.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (uint32_t i = 0; i < 3; ++i) {
        Json p(lines[i]);
        const cJSON *progress = p.item("progress");
        EXPECT_EQ(item_num(progress, "done"), i + 1) << lines[i];
        EXPECT_EQ(item_num(progress, "total"), 3) << lines[i];
    }
    EXPECT_EQ(Json(lines[3]).str("ota"), "ok");
    vcisim::DeviceRecord rec = sim.record();
    // The recorded image is the body alone, without the 12-byte header.
    EXPECT_EQ(std::string(rec.ota_image.begin(), rec.ota_image.end()), body);

    r = run(cmd({"ota", path}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("] 3/3 chunks\n"), std::string::npos) << r.out;

    // Ctrl-C twice during the update: each says its line, the second ends it with 130 and
    // no OTA_END is sent.
    vcisim::Fault slow;
    // The armed command 0x5F is delayed 700 ms three times, so the update is still running when
    // the signals arrive.
    slow.kind = vcisim::Fault::DELAY;
    slow.delay_ms = 700;
    slow.count = 3;
    sim.arm(0x5F, slow);
    int ends = sim.record().ota_ends;
    Proc p(cmd({"ota", path}));
    // Waits for the progress text, then sends SIGINT twice, 200 ms apart.
    ASSERT_TRUE(p.wait_output("chunks", 5000));
    p.signal(SIGINT);
    usleep(200 * 1000);
    p.signal(SIGINT);
    r = p.finish();
    EXPECT_EQ(r.rc, 130);
    EXPECT_EQ(r.err, "vkpt: the update goes on: the chunk being sent finishes, then the rest; "
                     "Ctrl-C again stops now and the VCI keeps its current firmware without the "
                     "unfinished update\n"
                     "vkpt: update stopped; the VCI keeps its current firmware, the unfinished "
                     "update is not applied\n");
    // ota_ends is unchanged, so no end-of-update was sent.
    EXPECT_EQ(sim.record().ota_ends, ends);
}

TEST_F(Vkpt, OtaRefusesAMalformedFileBeforeConnecting) {
    // Both rows claim more than the file holds: 100 against a 99-byte body, and 0xFFFFFFF4. Plus
    // the 12 header bytes, the second is 2^32, which is 0 in 32-bit arithmetic; both must still be
    // refused.
    struct Row {
        uint32_t devs;
        std::string body, why;
    } rows[] = {
        {100, std::string(99, 'x'), "header sizes exceed file size"},
        {0xFFFFFFF4u, "", "header sizes exceed file size"},
    };
    for (const Row &row : rows) {
        Result r = run(cmd({"ota", update_file("bad.bin", row.devs, row.body)}));
        EXPECT_EQ(r.rc, 2);
        EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
    }
    // Eleven bytes, one short of the header.
    testsupport::write_file(testsupport::config_home() + "/tiny.bin", "0123456789A");
    Result r = run(cmd({"--json", "ota", testsupport::config_home() + "/tiny.bin"}));
    EXPECT_EQ(r.rc, 2);
    Json j(r.out);
    EXPECT_NE(item_str(j.item("error"), "message").find("under 12 bytes"), std::string::npos)
        << r.out;
    // None of the malformed files reached the simulator.
    EXPECT_EQ(sim.connections_accepted(), 0);

    vcisim::DeviceState st = sim.state();
    // The simulator refuses to start the update: the error code -503 and its text are shown, with
    // exit 1.
    st.ota_begin_status = 3;
    sim.set_state(st);
    r = run(cmd({"ota", update_file("good.bin", 4, "abcd")}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("OtaUpdate failed (-503): the VCI refused to start the update"),
              std::string::npos)
        << r.err;
    // The update path opened no channel, so only the close is checked.
    expect_closed(false);
}

TEST_F(Vkpt, ConfigReadWriteResetReboot) {
    // A space inside a value checks that the text is kept exactly.
    std::string text = "{\"name\":\"bench\",\"wifi\":{\"ssid\":\"x y\"}}";
    testsupport::write_file(testsupport::config_home() + "/cfg.json", text);
    Result r = run(cmd({"config", "write", testsupport::config_home() + "/cfg.json"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(sim.state().config_text, text);

    r = run(cmd({"--json", "config", "read"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Json(r.out).str("config"), text);

    r = run(cmd({"config", "reset"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    // Reset restores the factory_config of a default-constructed state.
    EXPECT_EQ(sim.state().config_text, vcisim::DeviceState().factory_config);
    r = run(cmd({"config", "read"}));
    EXPECT_EQ(r.out, vcisim::DeviceState().factory_config + "\n");

    vcisim::DeviceState st = sim.state();
    // drop_on_restart makes the simulator drop the connection at the reboot, and the run must
    // still succeed.
    st.drop_on_restart = true;
    sim.set_state(st);
    r = run(cmd({"config", "reboot"}));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(sim.record().reboots, 1);

    // write without a file, and an unknown subcommand, are both input errors with exit 2.
    EXPECT_EQ(run(cmd({"config", "write"})).rc, 2);
    EXPECT_EQ(run(cmd({"config", "erase"})).rc, 2);
}

namespace {

// The file names of a folder, sorted.
std::vector<std::string> folder_files(const std::string &dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. Names starting with '.' are skipped,
    // including . and .., and sorting makes comparisons independent of readdir order.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Host registration in ~/.passthru: entries that parse and name the libraries by absolute
// paths that exist, the same files after a second run, and an unregister that keeps other
// vendors' entries.
TEST(VkptRegister, WritesReplacesAndRemovesOnlyItsEntries) {
    // mkdir must succeed, so both folders are new.
    const std::string home = testsupport::config_home() + "/home";
    const std::string dir = home + "/.passthru";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string other = "{\"NAME\": \"another vendor\"}\n";
    testsupport::write_file(dir + "/other.json", other);
    // Points HOME at the new folder for the whole test and restores the saved value on exit. An
    // unset HOME comes back as an empty one.
    struct HomeFor {
        explicit HomeFor(const std::string &h) : saved(getenv("HOME") ? getenv("HOME") : "") {
            setenv("HOME", h.c_str(), 1);
        }
        ~HomeFor() { setenv("HOME", saved.c_str(), 1); }
        std::string saved;
    } home_for(home);

    struct Entry {
        const char *file;
        const char *lib_name;
        std::vector<std::string> args;
    } entries[] = {
        {"j2534vk.json", "/libj2534vk_v04_04.so", {"register"}},
        {"j2534vk_lp64.json", "/libj2534vk_v04_04_lp64.so", {"register", "--lp64"}},
    };
    std::vector<std::string> first;
    // There are two rounds, and in the second each entry's text must equal the first round's.
    for (int round = 0; round < 2; ++round) {
        for (const Entry &e : entries) {
            Result r = run(e.args);
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.out.rfind("registered " + dir + "/" + e.file + " -> /", 0), 0u) << r.out;
            std::string text = testsupport::read_file(dir + "/" + e.file);
            if (round == 0)
                first.push_back(text);
            else
                EXPECT_EQ(text, first[&e - entries]) << e.file;

            Json j(text);
            ASSERT_NE(j.root, nullptr) << text;
            std::string lib = j.str("FUNCTION_LIB");
            EXPECT_EQ(lib[0], '/') << lib;
            EXPECT_EQ(lib.substr(lib.rfind('/')), e.lib_name);
            // FUNCTION_LIB must be an absolute path to a readable file ending in the entry's
            // library name.
            EXPECT_EQ(access(lib.c_str(), R_OK), 0) << lib;
            EXPECT_EQ(j.str("VENDOR"), "Velkaro");
            for (const char *p : {"CAN", "ISO15765", "ISO14230", "ISO9141", "J1850PWM", "J1850VPW"})
                EXPECT_TRUE(cJSON_IsTrue(j.item(p))) << p;
            for (const char *p : {"SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"})
                EXPECT_TRUE(cJSON_IsFalse(j.item(p))) << p;
        }
    }
    Json a(first[0]), b(first[1]);
    EXPECT_NE(a.str("NAME"), b.str("NAME"));
    EXPECT_EQ(folder_files(dir),
              (std::vector<std::string>{"j2534vk.json", "j2534vk_lp64.json", "other.json"}));

    // A library that is not there is refused and nothing is written.
    Result bad = run({"--lib", "/nonexistent/libj2534vk_v04_04.so", "register", "--lp64"});
    EXPECT_EQ(bad.rc, 3);
    EXPECT_EQ(testsupport::read_file(dir + "/j2534vk_lp64.json"), first[1]);

    for (int round = 0; round < 2; ++round) {
        Result r = run({"--json", "unregister"});
        EXPECT_EQ(r.rc, 0) << r.err;
        Json j(r.out);
        // The first unregister removes both entries and the second finds none; other.json stays
        // byte for byte.
        EXPECT_EQ(cJSON_GetArraySize(j.item("removed")), round == 0 ? 2 : 0) << r.out;
    }
    EXPECT_EQ(folder_files(dir), std::vector<std::string>{"other.json"});
    EXPECT_EQ(testsupport::read_file(dir + "/other.json"), other);

    // A folder that register made goes with the last entry; one holding another's stays.
    ASSERT_EQ(unlink((dir + "/other.json").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    for (bool keep : {false, true}) {
        EXPECT_EQ(run({"register"}).rc, 0);
        EXPECT_EQ(run({"register", "--lp64"}).rc, 0);
        if (keep) testsupport::write_file(dir + "/other.json", other);
        EXPECT_EQ(run({"unregister"}).rc, 0);
        // Without another file, the last unregister removes the folder that register made; with
        // other.json present, the folder stays.
        EXPECT_EQ(access(dir.c_str(), F_OK) == 0, keep);
    }
    EXPECT_EQ(folder_files(dir), std::vector<std::string>{"other.json"});
}

namespace {

// Scans run in a network namespace of their own inside the test namespace, with the
// simulated VCI on the default address 192.168.1.3 and no system bus.
TEST(VkptScan, ListsWhatTheScanFindsAndOpensAnEntryByIndex) {
    if (!testsupport::in_test_netns()) GTEST_SKIP() << "scans run only in the test namespace";
    // The process moves into a network namespace of its own, which has only a loopback device, and
    // stays there from now on.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(system("ip link set lo up && ip addr add 192.168.1.3/32 dev lo"), 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);

    // The configuration's untouched default, where nothing listens yet: the failure says so.
    Result r = run({"--lib", J2534VK_SO_PATH, "info"});
    EXPECT_EQ(r.rc, 1);
    std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(err.size(), 4u) << r.err;
    EXPECT_EQ(err[1], "vkpt: the library logged: E j0 open_lan 192.168.1.3 > Connect timeout (2s) "
                      "or fail");
    EXPECT_EQ(err[2], "vkpt: 192.168.1.3 port 53983: Connection refused");
    EXPECT_EQ(err[3], "vkpt: the configured device is still the default vk0;n192.168.1.3; pick "
                      "yours with \"vkpt scan\" and \"vkpt use N\", or name one with -d");

    vcisim::Simulator sim;
    ASSERT_TRUE(sim.start("192.168.1.3"));

    // Before any scan an index names nothing.
    r = run({"--lib", J2534VK_SO_PATH, "-d", "0", "info"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("no scan yet"), std::string::npos) << r.err;

    r = run({"--lib", J2534VK_SO_PATH, "scan"});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].rfind("#    name", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "0    vk0;n192.168.1.3                          wired     available  100");
    EXPECT_EQ(lines[2], "\"vkpt -d N COMMAND\" opens entry N; \"vkpt use N\" makes it the device "
                        "hosts get without a name");
    // What was probed, and how a VCI elsewhere gets probed too.
    EXPECT_EQ(lines[3], "probed: the devices open here, port 53983 of 192.168.1.3, 192.168.12.3 "
                        "(j2534.json's network devices and the defaults), and BLE");
    EXPECT_EQ(lines[4], "a VCI at another address: \"vkpt use vk0;nADDRESS\" adds it to "
                        "j2534.json, which every scan probes");
    // The BLE layer's report about the missing system bus only with -v.
    EXPECT_EQ(r.err, "");
    // -v adds the BLE layer's report about the missing bus to standard error.
    r = run({"--lib", J2534VK_SO_PATH, "-v", "scan"});
    EXPECT_NE(r.err.find("BLE Linux Scan: Failed to connect to D-Bus"), std::string::npos) << r.err;

    r = run({"--lib", J2534VK_SO_PATH, "--json", "scan"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j(r.out);
    const cJSON *devices = j.item("devices");
    ASSERT_TRUE(cJSON_IsArray(devices)) << r.out;
    ASSERT_EQ(cJSON_GetArraySize(devices), 1);
    const cJSON *d = cJSON_GetArrayItem(devices, 0);
    EXPECT_EQ(item_num(d, "index"), 0);
    EXPECT_EQ(item_str(d, "name"), "vk0;n192.168.1.3");
    EXPECT_EQ(item_str(d, "medium"), "wired");
    EXPECT_EQ(item_str(d, "availability"), "available");
    EXPECT_EQ(item_num(d, "signal"), 100);

    // -d 0 opens entry 0 of the last scan, and the device is closed afterwards.
    r = run({"--lib", J2534VK_SO_PATH, "-d", "0", "info"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).at(0), "device    vk0;n192.168.1.3");
    EXPECT_FALSE(sim.state().opened);

    // Index 1 is past the single entry found.
    r = run({"--lib", J2534VK_SO_PATH, "-d", "1", "info"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("the last scan found no device 1"), std::string::npos) << r.err;
}

// vkpt use edits j2534.json as the library reads it: a device that an entry already reaches
// becomes current, another is added, other keys and entries stay; what it refuses changes
// nothing.
TEST(VkptUse, MakesADeviceCurrentInTheConfiguration) {
    const std::string dir = testsupport::config_home() + "/Morlint";
    const std::string file = dir + "/j2534.json";
    // Summarises the current choice as "current/count type address", plus " log_level" while that
    // key survives. "1/2 n ADDR" means device 1 of 2, whose current interface has type n and that
    // ip; other types show device_name.
    auto current = [&]() {
        Json j(testsupport::read_file(file));
        const cJSON *devs = j.item("devices");
        const int n = static_cast<int>(item_num(j.root, "current_device"));
        const cJSON *dev = cJSON_GetArrayItem(devs, n);
        const cJSON *itf = cJSON_GetArrayItem(cJSON_GetObjectItem(dev, "interface"),
                                              static_cast<int>(item_num(dev, "current_interface")));
        return std::to_string(n) + "/" + std::to_string(cJSON_GetArraySize(devs)) + " " +
               item_str(itf, "type") + " " +
               item_str(itf, item_str(itf, "type") == "n" ? "ip" : "device_name") +
               (cJSON_IsNumber(j.item("log_level")) ? " log_level" : "");
    };

    // No file yet: it is made with the library's defaults and the device.
    // No BLE adapter: a BLE device is not searched for.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const std::string nobody = testsupport::unique_loopback();
    // With no file, use writes the library's default device plus this one, so the new device is
    // device 1 of 2.
    Result r = run({"use", "vk0;n" + nobody});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "current device: vk0;n" + nobody + " (device 1 in " + file +
                         ")\nhosts that open without a name, and vkpt without -d, now get it\n");
    // Nothing answers there: the device is chosen, and the missing serial number is named.
    EXPECT_EQ(r.err, "vkpt: could not ask vk0;n" + nobody +
                         " for its serial number (PassThruOpen failed: ERR_DEVICE_NOT_CONNECTED "
                         "(8): Connect timeout (2s) or fail); flashing needs it: run \"vkpt use\" "
                         "again while the VCI runs its application\n");
    EXPECT_EQ(current(), "1/2 n " + nobody);

    // One device S1 with a network and a serial interface, plus a log_level key that every later
    // write must keep.
    testsupport::write_file(file, R"({"log_level":1,"current_device":0,"devices":[)"
                                  R"({"sn":"S1","current_interface":0,"interface":[)"
                                  R"({"type":"n","ip":")" +
                                      nobody +
                                      R"("},{"type":"c","device_name":"/dev/ttyACM0"}]}]})");
    const std::string scan_dir = testsupport::config_home() + "/vkpt";
    testsupport::make_dir(scan_dir);
    // A last scan with two names, so "use 1" refers to the serial one.
    testsupport::write_file(scan_dir + "/last_scan", "vk0;n192.168.1.3\nvk0;c/dev/ttyACM0\n");
    // In order: "use 1" selects interface 1 of device 0, and a new BLE name is added. vk3;n with
    // device 0's address selects device 0 again. The m form is stored as type b and added. The
    // same BLE name again reuses device 1, so the count stays 3.
    struct Step {
        std::vector<std::string> args;
        std::string after;
    } steps[] = {
        {{"use", "1"}, "0/1 c /dev/ttyACM0 log_level"}, // entry 1 of the last scan
        {{"use", "vk0;bN1234"}, "1/2 b N1234 log_level"},
        {{"use", "vk3;n" + nobody}, "0/2 n " + nobody + " log_level"},
        {{"use", "vk0;mAA:BB:CC:DD:EE:FF"}, "2/3 b AA:BB:CC:DD:EE:FF log_level"},
        {{"use", "vk0;bN1234"}, "1/3 b N1234 log_level"},
    };
    for (const Step &st : steps) {
        r = run(st.args);
        EXPECT_EQ(r.rc, 0) << st.args[1] << r.err;
        EXPECT_EQ(current(), st.after) << st.args[1];
    }
    // Without an argument, use reports the current device, its index and that it is not the
    // default.
    r = run({"--json", "use"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j(r.out);
    EXPECT_EQ(j.str("current"), "vk0;bN1234");
    EXPECT_EQ(item_num(j.root, "device"), 1);
    EXPECT_TRUE(cJSON_IsFalse(j.item("default")));

    // Every refusal below must leave the file byte for byte as it was.
    const std::string before = testsupport::read_file(file);
    // The refusals are a relay name, two bad forms, a scan index past the last scan, a name over
    // 63 characters and two devices at once; all exit 2.
    struct Refusal {
        std::vector<std::string> args;
        int rc;
        std::string err;
    } refusals[] = {
        {{"use", "vk0;h:relay;u:me;s:1"},
         2,
         "a relay device cannot be the configured one (hosts must give its name, user and PIN); "
         "give it with -d (see vkpt --help)"},
        {{"use", "vk0;x12"},
         2,
         "\"vk0;x12\" is not a device name: the letter after ';' is n, c, b, m or h:; the forms "
         "are " +
             std::string(FORMS) + " (see vkpt --help)"},
        {{"use", "127.0.0.5"},
         2,
         "\"127.0.0.5\" is not a device name: it has no ';'; the forms are " + std::string(FORMS) +
             " (see vkpt --help)"},
        {{"use", "7"}, 2, "-d 7: the last scan found no device 7 (see vkpt --help)"},
        {{"use", "vk0;b" + std::string(64, 'N')},
         2,
         "\"" + std::string(64, 'N') +
             "\" is longer than the 63 characters j2534.json keeps (see vkpt --help)"},
        {{"use", "1", "2"}, 2, "use takes one device: N or NAME (see vkpt --help)"},
    };
    for (const Refusal &f : refusals) {
        r = run(f.args);
        EXPECT_EQ(r.rc, f.rc) << f.args[1];
        EXPECT_EQ(r.err, "vkpt: " + f.err + "\n");
    }
    EXPECT_EQ(testsupport::read_file(file), before);

    // A VCI that answers is asked for its serial number, kept with the family letters its
    // entry had (VK when none): what flashing needs.
    vcisim::Simulator vci; // serial number 345
    const std::string at = testsupport::unique_loopback();
    ASSERT_TRUE(vci.start(at));
    // A new device has no family letters, so serial number 345 is kept as VK345.
    r = run({"use", "vk0;n" + at});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("serial number 345, kept as \"VK345\" (what flashing needs)\n"),
              std::string::npos)
        << r.out;
    // Now the device exists as S7, so its letter S is kept: S345, in both the output and the file.
    testsupport::write_file(file, R"({"current_device":0,"devices":[{"sn":"S7",)"
                                  R"("current_interface":0,"interface":[{"type":"n","ip":")" +
                                      at + R"("}]}]})");
    r = run({"--json", "use", "vk0;n" + at});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Json(r.out).str("sn"), "S345");
    Json saved(testsupport::read_file(file));
    EXPECT_EQ(item_str(cJSON_GetArrayItem(saved.item("devices"), 0), "sn"), "S345");

    // A file that does not parse is left alone: hosts fail on it, so does use.
    testsupport::write_file(file, "{\"devices\": [");
    // A file that does not parse gives exit 1 and is left exactly as written.
    r = run({"use", "vk0;n127.0.0.5"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "vkpt: " + file +
                         " does not parse; hosts cannot use it either (fix it, or remove it for "
                         "the defaults)\n");
    EXPECT_EQ(testsupport::read_file(file), "{\"devices\": [");
}

} // namespace

// The image goes through the boot loader of the device named (TCP here) with one progress
// object per block; a wrong size is refused before anything is sent; about and start reach
// the boot loader and the device, start keeping the serial number. (A VCI that still runs its
// application is in the README walkthrough, which holds the boot UDP port's lock.)
TEST_F(Vkpt, FlashAboutAndStart) {
    std::string boot_addr = testsupport::unique_loopback();
    // A separate boot loader simulator with its own type and serial number.
    vcisim::BootLoader loader;
    vcisim::BootState st;
    st.type = 0xFF04;
    st.serial = 4242;
    loader.set_state(st);
    ASSERT_TRUE(loader.start(boot_addr));
    std::string dir = testsupport::config_home() + "/Morlint";
    mkdir(dir.c_str(), 0755);
    testsupport::write_file(dir + "/j2534.json",
                            R"({"current_device":0,"devices":[{"sn":"S7","current_interface":0,)"
                            R"("interface":[{"type":"n","ip":")" +
                                boot_addr + R"("}]}]})");

    // Arguments for commands sent to the boot loader; cmd() still reaches the fixture's simulator.
    const std::vector<std::string> to_loader = {"--lib", J2534VK_SO_PATH, "-d",
                                                "vk0;n" + boot_addr};
    auto boot_cmd = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> all = to_loader;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };

    std::string small = testsupport::config_home() + "/small.img";
    testsupport::write_file(small, std::string(1000, 'x'));
    // The size is checked before any command reaches the loader.
    Result r = run(boot_cmd({"flash", small}));
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("is 1000 bytes; a firmware image is exactly 458752 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(loader.record().commands.empty());

    std::string image(458752, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 13 + (i >> 10));
    std::string path = testsupport::config_home() + "/fw.img";
    testsupport::write_file(path, image);
    r = run(boot_cmd({"--json", "flash", path}));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> lines = testsupport::split_lines(r.out);
    // 448 progress lines plus the result: 458752 bytes in 448 blocks is 1024 bytes per block. The
    // progress lines run from 0 to 99 percent.
    ASSERT_EQ(lines.size(), 449u);
    EXPECT_EQ(lines[0], R"({"progress":{"percent":0}})");
    EXPECT_EQ(lines[447], R"({"progress":{"percent":99}})");
    EXPECT_EQ(Json(lines[448]).str("flash"), "ok");
    // The loader keeps the image at 0x8000, and all of it must equal the file.
    std::vector<uint8_t> stored = loader.flash(0x8000, image.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), image.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));

    r = run(boot_cmd({"flash", path}));
    ASSERT_EQ(r.rc, 0) << r.err;
    // Plain output ends its progress at 100% and then reports the image as written.
    EXPECT_NE(r.out.find("] 100%\nimage written"), std::string::npos) << r.out;

    // A folder, and an image of one byte value, are refused before anything is sent;
    // --force writes the latter.
    size_t sent = loader.record().commands.size();
    r = run(boot_cmd({"flash", testsupport::config_home()}));
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "vkpt: \"" + testsupport::config_home() +
                         "\" is a folder; flash needs an image file (see vkpt --help)\n");
    std::string blank = testsupport::config_home() + "/blank.img";
    testsupport::write_file(blank, std::string(458752, '\xFF'));
    r = run(boot_cmd({"flash", blank}));
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("holds only 0xFF bytes, which is no firmware; --force writes it anyway"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(loader.record().commands.size(), sent);
    r = run(boot_cmd({"flash", "--force", blank}));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(loader.flash(0x8000, 458752), std::vector<uint8_t>(458752, 0xFF));

    // about reaches the loader and reports its serial number, 4242 as set above.
    r = run(boot_cmd({"boot", "about"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("serial number 4242"), std::string::npos) << r.out;

    // start goes to the fixture's simulator, which restarts into its boot loader, and its serial
    // number 345 is kept as VK345.
    r = run(cmd({"boot", "start"}));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(sim.record().start_boots, 1);
    EXPECT_EQ(r.out, "serial number VK345 kept in j2534.json\nthe device restarts into its boot "
                     "loader; next: \"vkpt -d '" +
                         device + "' boot about\" or \"vkpt -d '" + device + "' flash IMAGE\"\n");

    // Ctrl-C during the flash: the first says at once that the flash goes on, and it ends
    // with the whole image; a second stops at once, says so, and exits 130 with no
    // start-application sent.
    const std::string goes_on =
        "vkpt: the flash goes on: the block being written finishes, then the rest, so the VCI "
        "gets a whole image; Ctrl-C again stops now and leaves the VCI in its boot loader with "
        "an incomplete image\n";
    // One round sends a single SIGINT and the other sends two.
    for (int signals : {1, 2}) {
        vcisim::BootFault slow;
        slow.kind = vcisim::BootFault::DELAY;
        // Boot command 2 is delayed 700 ms four times, so the flash is still running when the
        // signals come.
        slow.cmd = 2;
        slow.delay_ms = 700;
        slow.count = 4;
        loader.arm(slow);
        int apps = loader.record().start_apps;
        Proc p(boot_cmd({"flash", path}));
        // Waits for the first progress output.
        ASSERT_TRUE(p.wait_output("%", 5000));
        p.signal(SIGINT);
        if (signals == 2) {
            usleep(200 * 1000);
            p.signal(SIGINT);
        }
        auto t0 = Clock::now();
        r = p.finish();
        if (signals == 1) {
            // With one signal the flash completes with exit 0, the notice is printed, and
            // start-application is sent once.
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.err, goes_on);
            EXPECT_EQ(loader.record().start_apps, apps + 1);
        } else {
            // With two signals the run ends within a second of the last one, exits 130, and sends
            // no start-application.
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
            EXPECT_EQ(r.rc, 130);
            EXPECT_EQ(r.err, goes_on + "vkpt: flash stopped; the VCI stays in its boot loader with "
                                       "an incomplete image: run vkpt flash again\n");
            EXPECT_EQ(loader.record().start_apps, apps);
        }
        // Clears the delay so the next round can arm its own.
        loader.clear_faults();
    }
}
