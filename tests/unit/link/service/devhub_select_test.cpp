// The select request to a relay and every answer it can give, over an open TLS link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/entry/entry.h"
#include "api/registry.h"
#include "link/service/devhub.h"
#include "link_fixture.h"

// Runs devhub_select over a TLS link. out starts as "untouched" so a test can tell whether the
// call wrote to it.
class DevHubSelect : public OpenedLink {
  protected:
    Link kind() const override { return Link::TLS; }

    int32_t select(const char *user, const char *pin, uint32_t sn = 42, uint8_t type = 1) {
        return devhub_select(*com, user, pin, sn, type, out);
    }

    char out[DEVHUB_HOST_SIZE] = "untouched";
};

TEST_F(DevHubSelect, RequestBytes) {
    // Request layout as the rows show it: a leading 2, the user length and bytes, the six PIN
    // characters, the type byte, then the serial number little-endian. For example 67305985 =
    // 0x04030201 is sent as 01 02 03 04.
    Bytes bob = {2, 3, 'b', 'o', 'b', '9', '8', '7', '6', '5', '4', 7, 0x01, 0x02, 0x03, 0x04};
    // A null PIN is replaced by the default one and logged. An empty PIN string gives the same
    // bytes but only the normal request line.
    Bytes empty_default = {2, 0, '4', '7', '2', '9', '1', '5', 1, 42, 0, 0, 0};
    std::string long_user(300, 'u');
    // The 300-character user is cut to 254 bytes, so the request is 2 + 254 + 6 + 1 + 4 = 267
    // bytes, as checked at the end.
    Bytes cut = {2, 254};
    cut.insert(cut.end(), 254, 'u');
    cut.insert(cut.end(), {'4', '7', '2', '9', '1', '5', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    struct Row {
        const char *user;
        const char *pin;
        uint32_t sn;
        uint8_t type;
        Bytes request;
        const char *line;
    } rows[] = {
        {"bob", "987654", 67305985, 7, bob,
         "I j0 DevHub select: user=bob, sn=67305985, req_len=16"},
        {"", nullptr, 42, 1, empty_default, "I j0 devhub_select: using default PIN"},
        {"", "", 42, 1, empty_default, "I j0 DevHub select: user=, sn=42, req_len=13"},
        {long_user.c_str(), nullptr, 0xFFFFFFFF, 0xFF, cut,
         "W j0 devhub_select: user_info truncated to 254 bytes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // Clearing requests lets last_cmd and last_payload refer to this row's request only.
        sim.clear_requests();
        EXPECT_EQ(select(row.user, row.pin, row.sn, row.type), STATUS_NOERROR);
        EXPECT_EQ(last_cmd(), 0x7E);
        EXPECT_EQ(last_payload(), row.request);
        EXPECT_TRUE(logged(row.line));
        // A plain success clears out, since no redirect host was given.
        EXPECT_STREQ(out, "");
    }
    EXPECT_EQ(cut.size(), 267u);
}

// Refused arguments send nothing and leave the output alone.
TEST_F(DevHubSelect, BadArgumentsSendNothing) {
    // A null user, a null output buffer, a PIN that is not 6 long, or a PIN with a non-digit is
    // refused before any frame is sent. A null PIN is not refused; it takes the default.
    struct Row {
        const char *user;
        const char *pin;
        bool null_out;
        int32_t status;
        const char *line;
    } rows[] = {
        {nullptr, "123456", false, ERR_NULL_PARAMETER, "E j0 devhub_select: NULL pointer"},
        {"u", "123456", true, ERR_NULL_PARAMETER, "E j0 devhub_select: NULL pointer"},
        {"u", "12345", false, ERR_INVALID_MSG,
         "E j0 devhub_select: invalid PIN length 5 (must be 6)"},
        {"u", "1234567", false, ERR_INVALID_MSG,
         "E j0 devhub_select: invalid PIN length 7 (must be 6)"},
        {"u", "12a456", false, ERR_INVALID_MSG, "E j0 devhub_select: PIN must contain only digits"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(devhub_select(*com, row.user, row.pin, 1, 1, row.null_out ? nullptr : out),
                  row.status);
        EXPECT_TRUE(logged(row.line));
        EXPECT_STREQ(out, "untouched");
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(DevHubSelect, EveryAnswer) {
    // A redirect answer is the status word 0x1000 (bytes 00 10), a version byte of 1, a
    // host-length byte, then the host.
    Bytes redirect = {0x00, 0x10, 1, 8, '1', '0', '.', '0', '.', '0', '.', '5'};
    // The answer is kept in 256 bytes: 252 host bytes fit, a longer host reads as cut.
    Bytes longest(256, 'h'), too_long(257, 'h');
    // longest is 4 header bytes plus 252 host bytes = 256, which fits exactly. too_long announces
    // 253, so its last byte falls outside the 256 kept and the host reads as cut off.
    longest[0] = too_long[0] = 0x00;
    longest[1] = too_long[1] = 0x10;
    longest[2] = too_long[2] = 1;
    longest[3] = 252;
    too_long[3] = 253;
    // The header announces a 20-byte host, but only 10 follow.
    Bytes short_host = {0x00, 0x10, 1, 20, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    struct Row {
        vcisim::Fault fault;
        int32_t status;
        std::string host;
        std::string line;
    } rows[] = {
        {status(0x0000), STATUS_NOERROR, "", "I j0 DevHub select: device found (time="},
        {status(0x0008), ERR_DEVICE_NOT_CONNECTED, "", "W j0 DevHub select: device not connected"},
        {status(0x0022), ERR_OPEN_FAILED, "", "W j0 DevHub select: device in boot mode"},
        {status(0x0033), 0x33, "", "E j0 DevHub select: error 0x33"},
        {status(0x1001), 0x10001, "", "E j0 DevHub select: error 0x10001"},
        {answer(redirect), DEVHUB_REDIRECT, "10.0.0.5",
         "I j0 DevHub select: redirect to '10.0.0.5'"},
        {answer(longest), DEVHUB_REDIRECT, std::string(252, 'h'),
         "I j0 DevHub select: redirect to"},
        {answer(too_long), ERR_FAILED, "",
         "E j0 DevHub select: invalid redirect response (truncated)"},
        {status(0x1000), ERR_FAILED, "", "E j0 DevHub select: truncated redirect header (2 bytes)"},
        {answer({0x00, 0x10, 1}), ERR_FAILED, "",
         "E j0 DevHub select: truncated redirect header (3 bytes)"},
        {answer({0x00, 0x10, 2, 1, 'h'}), ERR_FAILED, "",
         "E j0 DevHub select: unsupported redirect version 2"},
        {answer({0x00, 0x10, 1, 0}), ERR_FAILED, "", "E j0 DevHub select: empty redirect host"},
        {answer(short_host), ERR_FAILED, "",
         "E j0 DevHub select: invalid redirect response (truncated)"},
        {answer({}), ERR_FAILED, "", "E j0 DevHub select: short answer (0 bytes)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // out is reset each row so a row that should leave it unchanged cannot pass on the
        // previous row's host.
        snprintf(out, sizeof out, "untouched");
        sim.arm(0x7E, row.fault);
        EXPECT_EQ(select("user", "123456"), row.status);
        EXPECT_EQ(std::string(out), row.host);
        EXPECT_TRUE(logged_prefix(row.line));
        // For ERR_FAILED rows the link's error text equals the logged line without its level and
        // tag.
        if (row.status == ERR_FAILED) {
            EXPECT_EQ("E j0 " + last_error(), row.line);
        }
    }
}

// Id 5 has no open device and MAX_DEVICES is outside the valid ids. Both return
// ERR_INVALID_DEVICE_ID without sending a frame.
TEST_F(DevHubSelect, DeviceThatIsNotOpen) {
    EXPECT_EQ(entry::PassThruDevHubSelect(5, "u", nullptr, 1, 1, out), ERR_INVALID_DEVICE_ID);
    EXPECT_TRUE(logged("E pt_lib devhub_select dev_id:5 > ERR_INVALID_DEVICE_ID"));
    EXPECT_EQ(entry::PassThruDevHubSelect(MAX_DEVICES, "u", nullptr, 1, 1, out),
              ERR_INVALID_DEVICE_ID);
    EXPECT_TRUE(sim.requests().empty());
}
