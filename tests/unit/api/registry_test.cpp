// Device registry: slots, names, DevHub strings and the dispatch of identifiers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "api/entry/entry.h"
#include "api/flows/device_open.h"
#include "api/process_state.h"
#include "api/registry.h"
#include "log/j2534_log.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

// Copies the process-wide last-error text into a buffer of GLOBAL_ERROR_SIZE bytes and returns it,
// so a test can compare it after a failed open.
std::string global_text() {
    char t[GLOBAL_ERROR_SIZE];
    copy_last_error_global(t, sizeof t);
    return t;
}

} // namespace

// Each test opens slot 0's log file in a reglogs folder under the config home before anything
// runs. logged() searches that file, so registry lines are captured even while no device holds
// slot 0. TearDown closes every slot and then that log.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::make_dir(folder);
        ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
        // logged() reads this stored path, not the current one; close_keeping_log refreshes it
        // after slot 0's device closes.
        log_dev_path(0, log_path, sizeof log_path);
    }

    // Closing device 0 closes slot 0's log too; the registry's lines go on in the same file.
    void close_keeping_log(uint32_t id) {
        close_device(id);
        // Only slot 0 carries the fixture's log, so closing any other id leaves log_path as it is.
        if (id == 0) {
            char path[1100];
            log_dev_path(0, path, sizeof path);
            // An empty path means the close took slot 0's log with it. A new file is opened in the
            // same folder and its path stored, so later lines can still be found.
            if (!path[0]) {
                ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
            }
            log_dev_path(0, path, sizeof path);
            snprintf(log_path, sizeof log_path, "%s", path);
        }
    }
    void TearDown() override {
        // Every slot is closed, open or not; on a free slot close_device only returns an error,
        // which is ignored here.
        for (uint32_t i = 0; i < MAX_DEVICES; ++i)
            close_device(i);
        // The log is closed last so that lines written by the closes above still reach it.
        log_dev_close(0);
    }

    // Starts a simulator on a fresh loopback address and returns its direct name.
    std::string start_sim(const char *prefix = "vk0") {
        // The simulator is kept in sims so it lives until the fixture is destroyed. The name is
        // the prefix, ";n" and the address, for example "vk0;n" followed by the address.
        sims.push_back(std::make_unique<vcisim::Simulator>());
        std::string a = testsupport::unique_loopback();
        EXPECT_TRUE(sims.back()->start(a));
        return std::string(prefix) + ";n" + a;
    }

    // A line must equal the expected text in full once its timestamp is stripped; a substring
    // match does not count.
    bool logged(const std::string &line) {
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path)))
            if (testsupport::strip_timestamp(l) == line) return true;
        return false;
    }

    std::string folder = testsupport::config_home() + "/reglogs";
    std::vector<std::unique_ptr<vcisim::Simulator>> sims;
    char log_path[1100] = "";
};

// Opens take the lowest free slot (0, 1, 2), and a closed slot 1 is handed out again before slot
// 3. get_opened_device_info gives back the name without its "vk0;n" prefix.
TEST_F(Registry, LowestFreeSlotIsTakenAndReused) {
    uint32_t id[3];
    std::string names[3] = {start_sim(), start_sim(), start_sim()};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(open_device(names[i].c_str(), &id[i]), STATUS_NOERROR);
        EXPECT_EQ(id[i], static_cast<uint32_t>(i));
    }
    EXPECT_EQ(close_device(1), STATUS_NOERROR);
    uint32_t again = 99;
    ASSERT_EQ(open_device(names[1].c_str(), &again), STATUS_NOERROR);
    EXPECT_EQ(again, 1u);

    char name[80];
    bool open = false;
    EXPECT_EQ(get_opened_device_info(1, name, sizeof name, &open), STATUS_NOERROR);
    EXPECT_TRUE(open);
    EXPECT_EQ(std::string("vk0;n") + name, names[1]);
    // A size of 1 leaves room only for the terminator, so the name comes back empty while the call
    // still succeeds; the open flag pointer may be null.
    EXPECT_EQ(get_opened_device_info(1, name, 1, nullptr), STATUS_NOERROR);
    EXPECT_STREQ(name, "");
    // Slot 5 is in range but free: the call succeeds and clears the flag instead of failing.
    EXPECT_EQ(get_opened_device_info(5, name, sizeof name, &open), STATUS_NOERROR);
    EXPECT_FALSE(open);
    // 16 is one past the last of the 16 slots, so it is refused as an invalid id.
    EXPECT_EQ(get_opened_device_info(16, name, sizeof name, &open), ERR_INVALID_DEVICE_ID);
}

// A boot flow's slot is its own: a host's calls and close on that id are refused, a new open
// takes another slot, and only the flow's end frees it.
TEST_F(Registry, ABootSlotIsRefusedToTheHostUntilItsFlowEnds) {
    std::shared_ptr<J2534_com> boot;
    // reserve_boot_slot takes the lowest free slot (0 here) for the boot flow and fills boot with
    // its link.
    int slot = reserve_boot_slot(boot);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(close_device(0), ERR_INVALID_DEVICE_ID); // while the connect runs
    // The slot gets a name and a boot type but stays reserved to the flow. The version read, the
    // close and the handle lookup below all refuse it.
    finish_boot_slot(slot, "boot:test", 0xFF04);
    char version[3][80];
    EXPECT_EQ(entry::PassThruReadVersion(0, version[0], version[1], version[2]),
              ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(close_device(0), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(get_device_handle(0), nullptr);
    uint32_t id = 99;
    ASSERT_EQ(open_device(start_sim().c_str(), &id), STATUS_NOERROR);
    // The host's open skips the reserved slot 0 and lands in 1.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(boot_close_device(id),
              ERR_INVALID_DEVICE_ID); // an ordinary device is not a boot slot

    // The flow frees its own slot by passing the same shared pointer. After that, the host device
    // in slot 1 still answers, and slot 0 is again the lowest free slot.
    EXPECT_EQ(boot_close_device(0, boot), STATUS_NOERROR);
    EXPECT_EQ(entry::PassThruReadVersion(id, version[0], version[1], version[2]), STATUS_NOERROR);
    uint32_t again = 99;
    ASSERT_EQ(open_device(start_sim().c_str(), &again), STATUS_NOERROR);
    EXPECT_EQ(again, 0u);
}

// All MAX_DEVICES slots fill in order. The seventeenth open fails with ERR_EXCEEDED_LIMIT, leaves
// the caller's id at 77 and logs the error without a name.
TEST_F(Registry, SixteenSlotsThenExceededLimit) {
    for (uint32_t i = 0; i < MAX_DEVICES; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(open_device(start_sim().c_str(), &id), STATUS_NOERROR);
        EXPECT_EQ(id, i);
    }
    uint32_t id = 77;
    EXPECT_EQ(open_device(start_sim().c_str(), &id), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(id, 77u);
    EXPECT_TRUE(logged("E pt_lib open > ERR_EXCEEDED_LIMIT"));
}

TEST_F(Registry, SameAddressBehindAnotherPrefixIsInUse) {
    std::string name = start_sim("vk0");
    uint32_t id = 0;
    ASSERT_EQ(open_device(name.c_str(), &id), STATUS_NOERROR);
    // substr(3) drops the three-character prefix and keeps ";n" and the address, so only the
    // prefix differs from the open name.
    std::string other = "vk5" + name.substr(3);
    EXPECT_EQ(open_device(other.c_str(), &id), ERR_DEVICE_IN_USE);
    EXPECT_TRUE(logged("E pt_lib open name:" + other + " > ERR_DEVICE_IN_USE"));
    // Only one connection was ever accepted, so the refused open never reached the simulator.
    EXPECT_EQ(sims.back()->connections_accepted(), 1);
}

TEST_F(Registry, NameGrammar) {
    struct Row {
        const char *name;
        int32_t status;
        const char *line;
    };
    // A name without ';' or without an address after ";n" is a null parameter. The unknown
    // selector x fails as an open failure with its own "open120" line, s fails as well, and u
    // tries the address and finds no device.
    const Row rows[] = {
        {"vk0", ERR_NULL_PARAMETER, "E pt_lib open > ERR_NULL_PARAMETER"},
        {"vk0;n", ERR_NULL_PARAMETER, "E pt_lib open > ERR_NULL_PARAMETER"},
        {"", ERR_NULL_PARAMETER, "E pt_lib open > ERR_NULL_PARAMETER"},
        {"vk0;x1", ERR_OPEN_FAILED, "E pt_lib open120 > ERR_OPEN_FAILED"},
        {"vk0;s1", ERR_OPEN_FAILED, "E pt_lib open > ERR_OPEN_FAILED"},
        {"vk0;u1234", ERR_DEVICE_NOT_CONNECTED, "E  open name: 1234 > ERR_DEVICE_NOT_CONNECTED"},
    };
    for (const Row &row : rows) {
        uint32_t id = 0;
        EXPECT_EQ(open_device(row.name, &id), row.status) << row.name;
        EXPECT_TRUE(logged(row.line)) << row.name;
    }
    uint32_t id = 0;
    EXPECT_EQ(open_device(nullptr, &id), ERR_NULL_PARAMETER);
    EXPECT_EQ(open_device("vk0;n127.0.0.1", nullptr), ERR_NULL_PARAMETER);
    // ';' beyond the first 80 characters does not count.
    std::string late = std::string(80, 'a') + ";n127.0.0.1";
    EXPECT_EQ(open_device(late.c_str(), &id), ERR_NULL_PARAMETER);

    // No prefix at all, and an address cut to 16 characters before it is resolved.
    std::string name = start_sim();
    // The bare name starts at ";n"; the logged parameter drops those two characters (substr(2)),
    // and type 1 is the one shown for n.
    std::string bare = name.substr(3);
    ASSERT_EQ(open_device(bare.c_str(), &id), STATUS_NOERROR);
    EXPECT_TRUE(logged("I pt_lib open param: " + bare.substr(2) + ", type:1"));
    close_keeping_log(id);
    // The address "127.0.0.1234567890" is 18 characters; cut to 16 it becomes "127.0.0.12345678",
    // as the log line shows, and nothing answers there.
    EXPECT_EQ(open_device("vk0;n127.0.0.1234567890", &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("I pt_lib open param: 127.0.0.12345678, type:1"));
}

// Nothing listens on a fresh loopback address. The open fails without touching the id, and it
// writes the connect message both to the global text and to the log.
TEST_F(Registry, FailedOpenLeavesNoTraceAndSetsTheGlobalText) {
    std::string nobody = "vk0;n" + testsupport::unique_loopback();
    uint32_t id = 42;
    EXPECT_EQ(open_device(nobody.c_str(), &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(global_text(), "Connect timeout (2s) or fail");
    EXPECT_TRUE(logged("E pt_dll Connect timeout (2s) or fail"));
    bool open = true;
    // The name buffer is null with size 0; only the open flag is read, and slot 0 stays free after
    // the failed open.
    get_opened_device_info(0, nullptr, 0, &open);
    EXPECT_FALSE(open);
    char text[80] = "untouched";
    // With no device open, the per-device error text is refused and the caller's buffer keeps its
    // contents.
    EXPECT_EQ(get_last_error_device(text), ERR_DEVICE_NOT_OPEN);
    EXPECT_STREQ(text, "untouched");
}

TEST_F(Registry, DispatchOfFreeAndOutOfRangeIdentifiers) {
    struct Row {
        int32_t got;
        int32_t status;
        const char *line;
    };
    pt_msg_t msg{};
    uint32_t n = 1, out = 0;
    char fw[80];
    // Every call runs while the array is built, in order, before the loop checks it. Device-level
    // calls (connect, qconnect, set_volt, read version, ReadMarks, close) take the slot number
    // itself; 16 and 99 are out of range, and free slots such as 5 and 6 are also refused as
    // invalid ids, though their log lines name ERR_DEVICE_NOT_OPEN. Channel-level calls take an id
    // whose upper 16 bits are the slot: 0x30002 gives 3, 0xF0001 gives 15 and 2 gives 0, and they
    // return ERR_DEVICE_NOT_OPEN. Disconnect logs the whole id in decimal (0x30002 is 196610).
    const Row rows[] = {
        {entry::PassThruConnect(16, 6, 0, 500000, &out), ERR_INVALID_DEVICE_ID,
         "E pt_lib conn dev_id:16 > ERR_INVALID_DEVICE_ID"},
        {entry::PassThruConnect(5, 6, 0, 500000, &out), ERR_INVALID_DEVICE_ID,
         "E pt_lib conn dev_id:5 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruQConnect(4, nullptr, 0, &out), ERR_INVALID_DEVICE_ID,
         "E pt_lib qconnect dev_id:4 > ERR_INVALID_DEVICE_ID"},
        {entry::PassThruDisconnect(0x30002), ERR_DEVICE_NOT_OPEN,
         "E pt_lib disconn dev_id:196610 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruReadMsgs(0x30002, &msg, &n, 0), ERR_DEVICE_NOT_OPEN,
         "E pt_lib rd_msg dev_id:3 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruWriteMsgs(0x70001, &msg, &n, 0), ERR_DEVICE_NOT_OPEN,
         "E pt_lib wr_msg dev_id:7 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruStartPeriodicMsg(0x10001, &msg, &out, 100), ERR_DEVICE_NOT_OPEN,
         "E pt_lib start_per_msg dev_id:1 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruStopPeriodicMsg(0x10001, 1), ERR_DEVICE_NOT_OPEN,
         "E pt_lib stop_per_msg dev_id:1 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruStartMsgFilter(0x20001, 1, &msg, &msg, nullptr, &out), ERR_DEVICE_NOT_OPEN,
         "E pt_lib start_flt dev_id:2 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruStopMsgFilter(0x20001, 1), ERR_DEVICE_NOT_OPEN,
         "E pt_lib stop_flt dev_id:2 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruSetProgrammingVoltage(9, 15, 12000), ERR_INVALID_DEVICE_ID,
         "E pt_lib set_volt dev_id:9 > ERR_INVALID_DEVICE_ID"},
        {entry::PassThruReadVersion(99, fw, nullptr, nullptr), ERR_INVALID_DEVICE_ID,
         "E pt_lib rd_ver dev_id:99 > ERR_INVALID_DEVICE_ID"},
        {entry::ReadMarks(3, nullptr), ERR_INVALID_DEVICE_ID,
         "E pt_lib rd_mask dev_id:3 > ERR_INVALID_DEVICE_ID"},
        {entry::PassThruStatus(0xF0001, nullptr, nullptr, nullptr), ERR_DEVICE_NOT_OPEN,
         "E pt_lib status dev_id:15 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruIoctl(2, 3, nullptr, nullptr), ERR_DEVICE_NOT_OPEN,
         "E pt_lib ioctl dev_id:0 > ERR_DEVICE_NOT_OPEN"},
        {entry::PassThruSecAcc(0x50000, nullptr, 0, nullptr, 0, 0, 0, 0), ERR_DEVICE_NOT_OPEN,
         "E pt_lib SecAcc dev_id:5 > ERR_DEVICE_NOT_OPEN"},
        {close_device(16), ERR_INVALID_DEVICE_ID,
         "E pt_lib close dev_id:16 > ERR_INVALID_DEVICE_ID"},
        {close_device(6), ERR_INVALID_DEVICE_ID, "E pt_lib close dev_id:6 > ERR_DEVICE_NOT_OPEN"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.got, row.status) << row.line;
        EXPECT_TRUE(logged(row.line)) << row.line;
    }
}

// The firmware text comes from the simulator, while the other two texts are fixed strings. fw
// alone may be requested, but a null fw is refused even when the other two pointers are given.
TEST_F(Registry, ReadVersionFillsAllThreeTexts) {
    uint32_t id = 0;
    ASSERT_EQ(open_device(start_sim().c_str(), &id), STATUS_NOERROR);
    char fw[80], dll[80], api[80];
    ASSERT_EQ(entry::PassThruReadVersion(id, fw, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
    EXPECT_STREQ(dll, "2.0.0.213");
    EXPECT_STREQ(api, "04.04");
    EXPECT_EQ(entry::PassThruReadVersion(id, fw, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(entry::PassThruReadVersion(id, nullptr, dll, api), ERR_NULL_PARAMETER);
}

TEST_F(Registry, DevHubStrings) {
    struct Row {
        const char *name;
        int32_t status;
        const char *line;
    };
    // h, u and s are required, while p and t are optional; a port after the host is dropped
    // ("relay:9999" gives "relay"), so "h::1" leaves an empty host. The host must be 1 to 255
    // characters and the PIN exactly 6. dev_type may have at most 7 characters and a value of at
    // most 255. SN must be shorter than 16 characters and at most 4294967295, with nothing
    // trailing after the digits.
    const Row rows[] = {
        {"x;h:relay.example;u:user;p:123456;t:7;s:4294967295", STATUS_NOERROR,
         "I pt_lib parse_devhub: host=relay.example, user=user, sn=4294967295"},
        {"x;h:relay:9999;u:me;s:12", STATUS_NOERROR,
         "I pt_lib parse_devhub: host=relay, user=me, sn=12"},
        {"x;h:relay;u:user", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: missing required parameters (h:, u:, s:)"},
        {"x;h:;u:user;s:1", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid host length 0"},
        {"x;h::1;u:user;s:1", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid host length 0"},
        {"x;h:r;u:;s:1", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid user_info length 0"},
        {"x;h:r;u:u;p:12345;s:1", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid PIN length 5 (must be 6)"},
        {"x;h:r;u:u;t:12345678;s:1", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid dev_type length 8"},
        {"x;h:r;u:u;t:256;s:1", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid dev_type value '256'"},
        {"x;h:r;u:u;t:-1;s:1", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid dev_type value '-1'"},
        {"x;h:r;u:u;s:1234567890123456", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid SN length 16"},
        {"x;h:r;u:u;s:4294967296", ERR_INVALID_MSG,
         "E pt_lib parse_devhub: invalid SN value '4294967296'"},
        {"x;h:r;u:u;s:12a", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid SN value '12a'"},
        {"x;h:r;u:u;s:12 ", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid SN value '12 '"},
        {"x;h:r;u:u;s: ", ERR_INVALID_MSG, "E pt_lib parse_devhub: invalid SN value ' '"},
        // Numbers as the C library's unsigned conversion reads them: blanks and a sign first.
        {"x;h:r;u:u;t:+5;s: 77", STATUS_NOERROR, "I pt_lib parse_devhub: host=r, user=u, sn=77"},
        {"x;h:r;u:u;s:+4294967295", STATUS_NOERROR,
         "I pt_lib parse_devhub: host=r, user=u, sn=4294967295"},
    };
    for (const Row &row : rows) {
        devhub_params_t p;
        EXPECT_EQ(parse_devhub_string(row.name, &p), row.status) << row.name;
        EXPECT_TRUE(logged(row.line)) << row.name;
    }
    devhub_params_t p;
    // Keys may come in any order; when p and t are missing, the parser fills in its own default
    // PIN and a dev_type of 1.
    ASSERT_EQ(parse_devhub_string("a;s:7;u:bob;h:hub", &p), STATUS_NOERROR);
    EXPECT_STREQ(p.pin, "472915");
    EXPECT_EQ(p.dev_type, 1);
    EXPECT_EQ(p.sn, 7u);
    std::string long_host = "x;h:" + std::string(256, 'h') + ";u:u;s:1";
    // 256 'h' characters is one past the 255-character host limit.
    EXPECT_EQ(parse_devhub_string(long_host.c_str(), &p), ERR_INVALID_MSG);
    EXPECT_TRUE(logged("E pt_lib parse_devhub: invalid host length 256"));

    uint32_t id = 0;
    // Nothing serves as a relay at this address, so the open fails to connect; without s the same
    // name fails in parsing with ERR_INVALID_MSG.
    std::string no_relay = "vk0;h:" + testsupport::unique_loopback() + ";u:u;s:1";
    EXPECT_EQ(open_device(no_relay.c_str(), &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(open_device("vk0;h:hub;u:u", &id), ERR_INVALID_MSG);
    EXPECT_TRUE(logged("I pt_lib open DevHub mode detected"));
}

namespace {

// Builds a fault that delays one reply by ms milliseconds; arm() ties it to a command code on the
// simulator.
vcisim::Fault delayed(uint32_t ms) {
    vcisim::Fault f;
    f.kind = vcisim::Fault::DELAY;
    f.delay_ms = ms;
    f.count = 1;
    return f;
}

} // namespace

// The address is reserved with the slot: two opens of it racing give one device, not two links.
TEST_F(Registry, RacingOpensOfOneAddressGiveOneDevice) {
    std::string name = start_sim();
    // The delay keeps the first open connecting for 300 ms, so the second open, started 100 ms
    // later, finds the address already reserved with the slot.
    sims.back()->arm(0x54, delayed(300));
    uint32_t id_a = 99, id_b = 99;
    int32_t a = -1, b = -1;
    std::thread other([&] { a = open_device(name.c_str(), &id_a); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b = open_device(name.c_str(), &id_b);
    other.join();
    EXPECT_EQ(a, STATUS_NOERROR);
    EXPECT_EQ(b, ERR_DEVICE_IN_USE);
    // The refused open leaves id_b at 99, and the simulator saw a single connection.
    EXPECT_EQ(id_b, 99u);
    EXPECT_EQ(sims.back()->connections_accepted(), 1);
}

// A closing slot stays taken until its link and its log file are closed; dispatch refuses it.
TEST_F(Registry, ClosingSlotIsNeitherReusedNorDispatched) {
    std::string first = start_sim(), second = start_sim();
    uint32_t id = 99;
    ASSERT_EQ(open_device(first.c_str(), &id), STATUS_NOERROR);
    ASSERT_EQ(id, 0u);
    // Delays one reply by 400 ms so that close_device(0) is still running when the checks below
    // run 100 ms later.
    sims[0]->arm(0x55, delayed(400));
    std::string folder = testsupport::config_home() + "/closelogs";
    testsupport::make_dir(folder);
    // Slot 1 gets its own log file in a separate folder before any device holds that slot.
    ASSERT_NE(log_dev_open(1, folder.c_str()), nullptr);

    std::thread closer([&] { EXPECT_EQ(close_device(0), STATUS_NOERROR); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A slot that is closing hands out no handle, and the next open skips it and takes slot 1.
    EXPECT_EQ(get_device_handle(0), nullptr);
    uint32_t other = 99;
    EXPECT_EQ(open_device(second.c_str(), &other), STATUS_NOERROR);
    EXPECT_EQ(other, 1u);
    closer.join();

    // A refused close leaves the slot's log file alone.
    char path[1100];
    log_dev_path(1, path, sizeof path);
    ASSERT_NE(path[0], 0);
    // This time the open of slot 0 is delayed, so the close issued 100 ms later meets a slot that
    // is still opening.
    sims[0]->arm(0x54, delayed(300));
    uint32_t third = 99;
    std::thread opener([&] { EXPECT_EQ(open_device(first.c_str(), &third), STATUS_NOERROR); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(close_device(0), ERR_INVALID_DEVICE_ID); // still opening
    opener.join();
    EXPECT_EQ(third, 0u);
    char still[1100];
    log_dev_path(1, still, sizeof still);
    // Neither the refused close of slot 0 nor its reopen changed slot 1's log path.
    EXPECT_STREQ(still, path);
    EXPECT_EQ(close_device(1), STATUS_NOERROR);
    log_dev_path(1, still, sizeof still);
    EXPECT_STREQ(still, ""); // closed with its device
}
