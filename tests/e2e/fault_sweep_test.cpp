// Every command the library sends, over TCP, a serial port and a TLS relay (and a
// representative few over BLE), against a VCI that drops the connection, stays silent, answers
// garbage, a short payload or an oversized one: each call returns in its time-out plus a margin
// with a defined status and a text, and the device opens again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <j2534vk/j2534vk.h>
#include <string>
#include <tuple>

#include "fake_bluez.h"
#include "serial_port.h"
#include "test_support.h"
#include "vci_sim.h"

using vcisim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

// One library entry point under test. cmd is the command byte the simulator watches for when a
// fault is armed. The three ioctl rows share 0x4A, so arming 0x4A faults whichever of them runs.
// run gets the open device and a channel already connected at 500000 on CAN.
struct Call {
    const char *name;
    uint8_t cmd;
    uint32_t wait_ms; // the library's own wait for this command
    std::function<int32_t(uint32_t dev, uint32_t chan)> run;
};

// memset zeroes every field the test does not set, so the template is the same on each run; only
// ProtocolID, DataSize and six data bytes carry values.
pt_msg_t can_msg() {
    pt_msg_t m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.DataSize = 6;
    uint8_t d[6] = {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00};
    memcpy(m.Data, d, sizeof d);
    return m;
}

// The order of this list is the parameter index that Range and call_index use, so both
// instantiations rebuild it and must agree. msg is static, so the capture-free lambdas can reach
// it; each lambda works on its own copy, so the template stays unchanged between cases.
std::vector<Call> calls() {
    static pt_msg_t msg = can_msg();
    return {
        {"connect", 0x41, 1000,
         [](uint32_t dev, uint32_t) {
             uint32_t c;
             return PassThruConnect(dev, CAN, 0, 500000, &c);
         }},
        {"disconnect", 0x42, 1000,
         [](uint32_t, uint32_t chan) { return PassThruDisconnect(chan); }},
        {"read", 0x43, 1000,
         [](uint32_t, uint32_t chan) {
             pt_msg_t m[2];
             uint32_t n = 2;
             return PassThruReadMsgs(chan, m, &n, 0);
         }},
        {"write", 0x44, 1000,
         [](uint32_t, uint32_t chan) {
             pt_msg_t m = msg;
             uint32_t n = 1;
             return PassThruWriteMsgs(chan, &m, &n, 0);
         }},
        {"periodic", 0x45, 1000,
         [](uint32_t, uint32_t chan) {
             pt_msg_t m = msg;
             uint32_t id;
             return PassThruStartPeriodicMsg(chan, &m, &id, 100);
         }},
        {"stop periodic", 0x46, 1000,
         [](uint32_t, uint32_t chan) { return PassThruStopPeriodicMsg(chan, 1); }},
        {"filter", 0x47, 1000,
         [](uint32_t, uint32_t chan) {
             pt_msg_t m = msg, p = msg;
             uint32_t id;
             return PassThruStartMsgFilter(chan, PASS_FILTER, &m, &p, nullptr, &id);
         }},
        {"stop filter", 0x48, 1000,
         [](uint32_t, uint32_t chan) { return PassThruStopMsgFilter(chan, 1); }},
        {"version", 0x49, 1000,
         [](uint32_t dev, uint32_t) {
             char fw[80];
             return PassThruReadVersion(dev, fw, nullptr, nullptr);
         }},
        {"vbatt", 0x4A, 1000,
         [](uint32_t, uint32_t chan) {
             uint32_t mv;
             return PassThruIoctl(chan, READ_VBATT, nullptr, &mv);
         }},
        {"get config", 0x4A, 1000,
         [](uint32_t, uint32_t chan) {
             // Both parameters start at 0 and are filled by the call; the list length of 2 must
             // match the array.
             SCONFIG p[2] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
             SCONFIG_LIST l = {2, p};
             return PassThruIoctl(chan, GET_CONFIG, &l, nullptr);
         }},
        {"device info", 0x4A, 1000,
         [](uint32_t, uint32_t chan) {
             SPARAM p[2] = {{1, 0, 0}, {2, 0, 0}};
             SPARAM_LIST l = {2, p};
             return PassThruIoctl(chan, GET_DEVICE_INFO, &l, nullptr);
         }},
        {"status", 0x4C, 1000,
         [](uint32_t, uint32_t chan) {
             uint16_t tp;
             uint32_t mem, mv;
             return PassThruStatus(chan, &tp, &mem, &mv);
         }},
        {"secacc", 0x4D, 1100,
         [](uint32_t, uint32_t chan) {
             pt_msg_t m = msg;
             return PassThruSecAcc(chan, &m, 1, nullptr, 0, 1, 2, 100);
         }},
        {"prog voltage", 0x53, 1000,
         [](uint32_t dev, uint32_t) { return PassThruSetProgrammingVoltage(dev, 15, 12000); }},
        {"qconnect", 0x56, 15000,
         [](uint32_t dev, uint32_t) {
             uint8_t q[2] = {1, 2};
             uint32_t c;
             return PassThruQConnect(dev, q, 2, &c);
         }},
        {"marks", 0x57, 1000,
         [](uint32_t dev, uint32_t) {
             mark_t m;
             return ReadMarks(dev, &m);
         }},
    };
}

struct FaultCase {
    const char *name;
    Fault fault;
};

// There are five faults: a dropped connection, no reply, a raw answer of fixed bytes, a one-byte
// payload, and a 6000-byte payload whose first two bytes are zero and the rest 0xEE.
std::vector<FaultCase> faults() {
    Fault drop, silent, garbage, short_answer, oversized;
    drop.kind = Fault::DROP;
    silent.kind = Fault::NO_REPLY;
    garbage.kind = Fault::RAW;
    garbage.raw = {0x13, 0x55, 0x20, 0xFF, 0x55, 0x55, 0x00};
    short_answer.kind = Fault::PAYLOAD;
    short_answer.raw = {0x00};
    oversized.kind = Fault::PAYLOAD;
    oversized.raw.assign(6000, 0xEE);
    oversized.raw[0] = oversized.raw[1] = 0;
    return {{"drop", drop},
            {"silent", silent},
            {"garbage", garbage},
            {"short", short_answer},
            {"oversized", oversized}};
}

// Only these three ranges count as a status. For example, 0x50C or 0x10003 fails the check, while
// 38 and 0x10002 pass.
bool defined_status(int32_t s) {
    return (s >= 0 && s <= 38) || (s >= 0x500 && s <= 0x50B) || (s >= 0x10000 && s <= 0x10002);
}

} // namespace

// The enumerator order must match the suffix array in sweep_name, which is indexed by the enum's
// integer value.
enum class Link { TCP, SERIAL, BLE, TLS };

class FaultSweep : public ::testing::TestWithParam<std::tuple<size_t, Link>> {};

// Each fault gets a fresh open and connect, one armed fault, a timed call, a check of the error
// text, then a close and a clean reopen. That reopen proves the fault left the device usable.
TEST_P(FaultSweep, EveryFault) {
    vcisim::Simulator sim;
    const Call call = calls()[std::get<0>(GetParam())];
    bool serial = std::get<1>(GetParam()) == Link::SERIAL;
    std::string name;
    if (serial) {
        std::string port;
        ASSERT_TRUE(testsupport::serve_lasting_serial_port(sim, &port));
        name = "vk0;c" + port;
    } else if (std::get<1>(GetParam()) == Link::TLS) {
        std::string addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start_relay(addr));
        name = "vk0;h:" + addr + ";u:sweep;s:42";
    } else {
        std::string addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        name = "vk0;n" + addr;
        if (std::get<1>(GetParam()) == Link::BLE) {
            if (!testsupport::fresh_ble_vci("N1234", addr)) GTEST_SKIP() << "no BLE stack";
            name = "vk0;bN1234";
        }
    }
    // A serial link's own command time-out is 2000 ms.
    uint32_t wait_ms = serial ? std::max(call.wait_ms, 2000u) : call.wait_ms;
    {
        // Silence and garbage cost each call its whole wait; spare the 15-second one those.
        for (const FaultCase &fc : faults()) {
            // Only NO_REPLY and RAW are treated as costing a full wait.
            bool no_answer = fc.fault.kind == Fault::NO_REPLY || fc.fault.kind == Fault::RAW;
            if (call.wait_ms > 5000 && no_answer) continue;
            // A port does not drop: the simulator would close the pseudo-terminal for good.
            if (serial && fc.fault.kind == Fault::DROP) continue;
            SCOPED_TRACE(std::string(call.name) + " / " + fc.name);
            sim.clear_faults();
            uint32_t dev = 0, chan = 0;
            ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
            ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
            Fault f = fc.fault;
            // Arming comes after the set-up connect, so for the "connect" row the set-up itself is
            // not faulted. count = 1 limits the fault to the first matching command.
            f.count = 1;
            sim.arm(call.cmd, f);

            auto t0 = Clock::now();
            int32_t status = call.run(dev, chan);
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            // The status only has to be one of the defined values; which one is not checked, since
            // a drop and silence may fail differently.
            EXPECT_TRUE(defined_status(status)) << status;
            // A failure may fetch the VCI's text with one more exchange of its own.
            EXPECT_LT(ms, 2 * wait_ms + 500);
            char text[80];
            // The text must end inside the 80-byte buffer. It is required to be non-empty only on
            // failure; ERR_BUFFER_EMPTY is exempt along with success.
            EXPECT_EQ(PassThruGetLastError(text), STATUS_NOERROR);
            EXPECT_LT(strlen(text), 80u);
            if (status != STATUS_NOERROR && status != ERR_BUFFER_EMPTY) {
                EXPECT_NE(text[0], 0) << status;
            }

            EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
            // Faults are cleared again before the reopen, so the version read checks a clean
            // exchange.
            sim.clear_faults();
            ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR); // the device opens again
            char fw[80];
            EXPECT_EQ(PassThruReadVersion(dev, fw, nullptr, nullptr), STATUS_NOERROR);
            EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
        }
    }
    // The simulator is stopped even though it goes out of scope; an ASSERT above returns early and
    // skips this.
    sim.stop();
}

// Spaces become underscores because gtest parameter names may hold only letters, digits and
// underscores. For example, "stop periodic" over TLS becomes stop_periodic_tls.
std::string sweep_name(const ::testing::TestParamInfo<std::tuple<size_t, Link>> &info) {
    std::string n = calls()[std::get<0>(info.param)].name;
    for (char &c : n)
        if (c == ' ') c = '_';
    const char *suffix[] = {"_tcp", "_serial", "_ble", "_tls"};
    return n + suffix[static_cast<int>(std::get<1>(info.param))];
}

// An unknown name falls back to index 0, which is the "connect" row.
size_t call_index(const char *name) {
    std::vector<Call> all = calls();
    for (size_t i = 0; i < all.size(); ++i)
        if (strcmp(all[i].name, name) == 0) return i;
    return 0;
}

// BLE is left out of this product of every call with every link; it has its own, smaller
// instantiation below.
INSTANTIATE_TEST_SUITE_P(Commands, FaultSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, calls().size()),
                                            ::testing::Values(Link::TCP, Link::SERIAL, Link::TLS)),
                         sweep_name);

// Over BLE a dropped VCI costs a time-out rather than failing at once, so a few commands of
// each kind stand for all: channel set-up, reading, writing, an ioctl and a device query.
INSTANTIATE_TEST_SUITE_P(
    BleCommands, FaultSweep,
    ::testing::Combine(::testing::Values(call_index("connect"), call_index("read"),
                                         call_index("write"), call_index("vbatt"),
                                         call_index("version")),
                       ::testing::Values(Link::BLE)),
    sweep_name);
