// Opening a VCI through relays: the select, redirect chains, refusals and the boot latch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "api/entry/entry.h"
#include "api/flows/boot_target.h"
#include "api/flows/device_open.h"
#include "api/process_state.h"
#include "api/registry.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"
#include "test_support.h"
#include "vci_sim.h"

// Tests run against slot 0 and its log file. Each relay is a simulator on its own loopback
// address, and the relays and hosts vectors stay aligned by index.
class DevHubOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        // The result is ignored because the folder may already exist from an earlier test.
        testsupport::make_dir(folder);
        open_log();
    }
    // Slot 0's log; closing device 0 closes it, and the registry's lines go on in a new one.
    void open_log() {
        // An empty path means slot 0 has no open log, so one is opened and the path read again.
        log_dev_path(0, log_path, sizeof log_path);
        if (!log_path[0]) {
            ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
        }
        log_dev_path(0, log_path, sizeof log_path);
    }
    void TearDown() override {
        // Every slot is closed so a failing test leaves no open device behind for the next one.
        for (uint32_t i = 0; i < MAX_DEVICES; ++i)
            close_device(i);
        log_dev_close(0);
    }

    // Relays on fresh loopback addresses; relay i redirects to relay i + 1 when told to.
    void start_relays(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            relays.push_back(std::make_unique<vcisim::Simulator>());
            hosts.push_back(testsupport::unique_loopback());
            ASSERT_TRUE(relays.back()->start_relay(hosts.back()));
        }
    }
    void redirect(size_t from, const std::string &to) {
        vcisim::Fault f;
        f.kind = vcisim::Fault::PAYLOAD;
        f.raw.assign(4 + to.size(), 0);
        f.raw[1] = 0x10;
        f.raw[2] = 1;
        f.raw[3] = static_cast<uint8_t>(to.size());
        std::copy(to.begin(), to.end(), f.raw.begin() + 4);
        relays[from]->arm(0x7E, f);
    }
    std::string name(size_t relay) const {
        // The u, p, t and s values here are the ones the found relay must receive in its second
        // request.
        return "vk0;h:" + hosts[relay] + ";u:user;p:123456;t:9;s:42";
    }
    std::vector<uint8_t> commands(size_t relay) {
        std::vector<uint8_t> cmds;
        for (const vcisim::Request &r : relays[relay]->requests())
            cmds.push_back(r.cmd);
        return cmds;
    }
    bool logged(const std::string &line) {
        // Lines are compared whole once their time stamps are stripped, so the expected text must
        // match exactly.
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path)))
            if (testsupport::strip_timestamp(l) == line) return true;
        return false;
    }
    bool slot_open(uint32_t id) {
        bool open = false;
        // A null text buffer asks only for the open flag, which stays false if the call does not
        // set it.
        get_opened_device_info(id, nullptr, 0, &open);
        return open;
    }

    std::string folder = testsupport::config_home() + "/devhublogs";
    char log_path[1100] = "";
    std::vector<std::unique_ptr<vcisim::Simulator>> relays;
    std::vector<std::string> hosts;
};

// Found at once or after one or two redirects: the device answers like a direct one.
TEST_F(DevHubOpen, FollowsUpToTwoRedirects) {
    for (size_t redirects = 0; redirects <= 2; ++redirects) {
        SCOPED_TRACE(redirects);
        // Each round starts with new relays. The log is reopened because closing device 0 at the
        // end of the previous round closed it.
        relays.clear();
        hosts.clear();
        open_log();
        start_relays(redirects + 1);
        for (size_t i = 0; i < redirects; ++i)
            redirect(i, hosts[i + 1]);
        // Starting at 99 lets a failed open show up as an id left unchanged.
        uint32_t id = 99;
        ASSERT_EQ(open_device(name(0).c_str(), &id), STATUS_NOERROR);
        EXPECT_EQ(id, 0u);
        EXPECT_TRUE(logged("I pt_lib open DevHub success: device_id=0, sn=42"));
        char text[80];
        get_opened_device_info(id, text, sizeof text, nullptr);
        EXPECT_STREQ(text, "devhub_42");

        vcisim::Simulator &found = *relays.back();
        std::vector<vcisim::Request> reqs = found.requests();
        // Opening takes exactly two requests at the relay finally reached.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].cmd, 0x54);
        EXPECT_EQ(reqs[1].payload, (std::vector<uint8_t>{2, 4, 'u', 's', 'e', 'r', '1', '2', '3',
                                                         '4', '5', '6', 9, 42, 0, 0, 0}));
        // Every relay that redirected saw the same three commands, ending with the same 0x55 that
        // the close at the end of each round sends.
        for (size_t i = 0; i < redirects; ++i)
            EXPECT_EQ(commands(i), (std::vector<uint8_t>{0x54, 0x7E, 0x55}));
        char fw[80];
        EXPECT_EQ(entry::PassThruReadVersion(id, fw, nullptr, nullptr), STATUS_NOERROR);
        EXPECT_EQ(close_device(id), STATUS_NOERROR);
        // The test waits for a fourth request before checking that the last one is the 0x55 sent
        // by the close.
        ASSERT_TRUE(found.wait_requests(4, 1000));
        EXPECT_EQ(found.requests().back().cmd, 0x55);
    }
}

// The third redirect is connected to but not selected on: the open fails.
TEST_F(DevHubOpen, ThirdRedirectIsTooMany) {
    // Four relays chained from 0 to 3 make three redirects.
    start_relays(4);
    for (size_t i = 0; i < 3; ++i)
        redirect(i, hosts[i + 1]);
    uint32_t id = 99;
    EXPECT_EQ(open_device(name(0).c_str(), &id), ERR_FAILED);
    // A failed open leaves the caller's id untouched.
    EXPECT_EQ(id, 99u);
    char text[GLOBAL_ERROR_SIZE];
    copy_last_error_global(text, sizeof text);
    EXPECT_STREQ(text, "DevHub too many redirects");
    EXPECT_TRUE(logged("I pt_lib open DevHub redirect to " + hosts[3]));
    // Relay 3 was connected to and closed without ever receiving 0x7E.
    EXPECT_EQ(commands(3), (std::vector<uint8_t>{0x54, 0x55}));
    EXPECT_FALSE(slot_open(0));
}

// A refusing relay closes the link and frees the slot; an answer of the boot loader also
// latches the relay reached last.
TEST_F(DevHubOpen, RefusalsAndTheBootLatch) {
    start_relays(2);
    // Clearing the latch first lets the first two rows expect it invalid.
    clear_boot_target();
    // Each row maps a status word from relay 1 to the result of the open. 0x0008 becomes
    // ERR_DEVICE_NOT_CONNECTED and 0x0033 passes through unchanged. Only 0x0022 becomes
    // ERR_OPEN_FAILED and sets the latch.
    struct Row {
        uint16_t word;
        int32_t status;
        const char *line;
    } rows[] = {
        {0x0008, ERR_DEVICE_NOT_CONNECTED, "E pt_lib open DevHub select failed: 0x08"},
        {0x0033, 0x33, "E pt_lib open DevHub select failed: 0x33"},
        {0x0022, ERR_OPEN_FAILED,
         "W pt_lib open DevHub device in boot (sn=42) \u2014 latch boot target"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // Both relays are armed again each round, and relay 1's record is cleared so commands(1)
        // shows only this open.
        redirect(0, hosts[1]);
        vcisim::Fault refuse;
        refuse.kind = vcisim::Fault::STATUS;
        refuse.status = row.word;
        relays[1]->arm(0x7E, refuse);
        relays[1]->clear_requests();
        uint32_t id = 99;
        EXPECT_EQ(open_device(name(0).c_str(), &id), row.status);
        EXPECT_TRUE(logged(row.line));
        EXPECT_EQ(commands(1), (std::vector<uint8_t>{0x54, 0x7E, 0x55}));
        EXPECT_FALSE(slot_open(0));
        // The boot row comes last, so the latch is invalid through the first two rows and valid
        // after the third.
        EXPECT_EQ(copy_boot_target().valid, row.status == ERR_OPEN_FAILED);
    }
    boot_target_t t = copy_boot_target();
    // The latched host is relay 1, the relay that answered, not relay 0 named in the open.
    EXPECT_EQ(std::string(t.host), hosts[1]);
    EXPECT_STREQ(t.user_info, "user");
    EXPECT_STREQ(t.pin, "123456");
    EXPECT_EQ(t.sn, 42u);
    EXPECT_EQ(t.type, 9u);
    clear_boot_target();
}

TEST_F(DevHubOpen, UnreachableRelays) {
    start_relays(1);
    // A fresh loopback address with nothing listening on it.
    std::string nowhere = testsupport::unique_loopback();
    uint32_t id = 99;
    EXPECT_EQ(open_device(("x;h:" + nowhere + ":443;u:u;s:1").c_str(), &id),
              ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("E pt_lib open DevHub connect to " + nowhere + " failed: 8"));
    char text[80];
    copy_last_error_global(text, sizeof text);
    // The log keeps the numeric status, while the global error holds the transport's text. That
    // text names port 53984 rather than the 443 given in the name.
    EXPECT_EQ(std::string(text),
              "TCP connect to " + nowhere + ":53984 failed"); // the host's reason

    // The second case reaches relay 0 and fails only at the redirect target.
    redirect(0, nowhere);
    EXPECT_EQ(open_device(name(0).c_str(), &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("E pt_lib open DevHub redirect connect to " + nowhere + " failed: 8"));
    EXPECT_EQ(id, 99u);
    EXPECT_FALSE(slot_open(0));
}
