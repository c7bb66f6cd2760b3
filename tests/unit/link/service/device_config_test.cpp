// The VCI's configuration text, factory reset and restart through the exports, against the
// simulated VCI.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_fixture.h"
#include "link/commands.h"

// Uses the exported config calls against a device the fixture has already opened under id.
class DeviceConfig : public DeviceFixture {
  protected:
    void set_text(const std::string &text) {
        change_state([&](vcisim::DeviceState &st) { st.config_text = text; });
    }

    // Reads the device's error text through its handle; it comes back empty when the id has no
    // handle.
    std::string last_error() {
        char text[80] = "";
        std::shared_ptr<J2534_com> com = get_device_handle(id);
        if (com) com->get_last_error_str(text, sizeof text);
        return text;
    }
};

TEST_F(DeviceConfig, TheTextTravelsUnchangedBothWays) {
    // The text mixes a two-byte UTF-8 character, an escaped NUL and CR, LF and tab. Write and read
    // must pass it on byte for byte with no re-encoding.
    const std::string text = "{\"a\":\"\xC3\xA9\",\"b\":[1,2,3],\"c\":\"\\u0000\"}\r\n\t";
    ASSERT_EQ(ConfigWrite(id, text.c_str()), STATUS_NOERROR);
    EXPECT_EQ(sim.state().config_text, text);
    char buf[256];
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(ConfigRead(id, buf, sizeof buf), STATUS_NOERROR);
    EXPECT_EQ(std::string(buf), text);

    // An empty text is sent as an empty payload, and reading it back writes just the terminator
    // over the 'x' fill.
    ASSERT_EQ(ConfigWrite(id, ""), STATUS_NOERROR);
    EXPECT_TRUE(sim.requests().back().payload.empty());
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(ConfigRead(id, buf, sizeof buf), STATUS_NOERROR);
    EXPECT_EQ(buf[0], 0);
    EXPECT_TRUE(is_open());
}

// With a capacity of 10, 9 characters and a terminator are written. buf[10] keeps its 'x', and the
// full 100-byte length is still logged along with the overflow.
TEST_F(DeviceConfig, AReadIntoASmallBufferIsCutAndTerminated) {
    std::string text(100, 'q');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    set_text(text);
    char buf[12];
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(ConfigRead(id, buf, 10), STATUS_NOERROR);
    EXPECT_EQ(std::string(buf), text.substr(0, 9));
    EXPECT_EQ(buf[10], 'x');
    EXPECT_TRUE(logged("I j0 CONFIG_READ: 100 bytes (time="));
    EXPECT_TRUE(logged("E j0 response overflow: recive_len=100 > res_size=10"));
}

TEST_F(DeviceConfig, BadArgumentsAndClosedIdsSendNothing) {
    char buf[4];
    // A zero capacity or a null buffer fails before sending and sets the device's text.
    EXPECT_EQ(ConfigRead(id, buf, 0), ERR_FAILED);
    EXPECT_EQ(last_error(), "config_read: invalid buffer");
    EXPECT_EQ(ConfigRead(id, nullptr, 4), ERR_FAILED);
    EXPECT_EQ(ConfigWrite(id, nullptr), ERR_FAILED);
    EXPECT_EQ(last_error(), "config_write: null json");
    // An id one past the open one and the largest id both count as not connected for all four
    // calls, and nothing reaches the simulator.
    for (uint32_t other : {id + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(ConfigRead(other, buf, sizeof buf), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(ConfigWrite(other, "{}"), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(ConfigReset(other), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(ConfigReboot(other), ERR_DEVICE_NOT_CONNECTED);
    }
    EXPECT_TRUE(logged("E pt_lib config_write: device_id 1 invalid or not connected"));
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(DeviceConfig, WriteFailures) {
    // A device status of 7 is reported as ERR_FAILED, with the status in hex in the text.
    sim.arm(J2534_CMD_CONFIG_WRITE, status(7));
    EXPECT_EQ(ConfigWrite(id, "{}"), ERR_FAILED);
    EXPECT_EQ(last_error(), "0x7 - config write failed");

    // The oversized write also returns ERR_FAILED, and the text left is the same one a status of 7
    // gives.
    std::string huge(6140, 'z'); // one byte past the frame's payload limit
    EXPECT_EQ(ConfigWrite(id, huge.c_str()), ERR_FAILED);
    EXPECT_EQ(last_error(), "0x7 - config write failed");

    // After the dropped write, the read on the same device finds no connection and logs that it
    // got no response.
    sim.arm(J2534_CMD_CONFIG_WRITE, dropped());
    EXPECT_EQ(ConfigWrite(id, "{}"), ERR_DEVICE_NOT_CONNECTED);
    char buf[8];
    EXPECT_EQ(ConfigRead(id, buf, sizeof buf), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logged("E j0 CONFIG_READ: no response"));
}

TEST_F(DeviceConfig, ResetAndRebootCloseTheDeviceAlsoWhenTheLinkDrops) {
    // Each call succeeds and closes the device whether or not the simulator drops the link while
    // restarting. reopen restores the device for the next row.
    struct Row {
        const char *what;
        int32_t (*call)(uint32_t);
        bool drop;
    } rows[] = {
        {"reset", ConfigReset, false},
        {"reset, link dropped", ConfigReset, true},
        {"reboot", ConfigReboot, false},
        {"reboot, link dropped", ConfigReboot, true},
    };
    for (const Row &r : rows) {
        change_state([&](vcisim::DeviceState &st) {
            st.drop_on_restart = r.drop;
            st.config_text = "{\"changed\":1}";
        });
        ASSERT_TRUE(is_open()) << r.what;
        EXPECT_EQ(r.call(id), STATUS_NOERROR) << r.what;
        EXPECT_FALSE(is_open()) << r.what;
        char buf[8];
        EXPECT_EQ(ConfigRead(id, buf, sizeof buf), ERR_DEVICE_NOT_CONNECTED) << r.what;
        reopen();
    }
    // Each kind ran twice, once with and once without the drop, so the simulator counts two of
    // each.
    vcisim::DeviceRecord rec = sim.record();
    EXPECT_EQ(rec.config_resets, 2);
    EXPECT_EQ(rec.reboots, 2);
}

// Once the write has lost the link, reset and reboot send nothing and report not connected. The
// device is still registered as open.
TEST_F(DeviceConfig, ResetAndRebootOnALinkAlreadyLostAreNoSuccess) {
    sim.arm(J2534_CMD_CONFIG_WRITE, dropped());
    EXPECT_EQ(ConfigWrite(id, "{}"), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ConfigReset(id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ConfigReboot(id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(is_open());
    EXPECT_EQ(commands(), (std::vector<uint8_t>{J2534_CMD_CONFIG_WRITE}));
    EXPECT_TRUE(logged("E j0 REBOOT: device not connected"));
}

// A refused reset or reboot gives the device status in the text, leaves the device open, and
// leaves the configuration at the simulator's default.
TEST_F(DeviceConfig, AFailedResetOrRebootLeavesTheDeviceOpen) {
    sim.arm(J2534_CMD_CONFIG_RESET, status(7));
    EXPECT_EQ(ConfigReset(id), ERR_FAILED);
    EXPECT_EQ(last_error(), "0x7 - config factory reset failed");
    sim.arm(J2534_CMD_REBOOT, status(7));
    EXPECT_EQ(ConfigReboot(id), ERR_FAILED);
    EXPECT_EQ(last_error(), "0x7 - reboot failed");
    EXPECT_TRUE(is_open());
    EXPECT_EQ(sim.state().config_text, vcisim::DeviceState().config_text);
}
