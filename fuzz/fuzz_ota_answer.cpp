// Answers of any shape to the update and configuration commands, delivered over a socket pair
// as the VCI's response frame. Byte 0 picks the command (and a read buffer size), the rest is
// the answer's payload. Each result must be one the command can give, and a read must stay in
// its buffer and leave a terminated text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/link_kinds.h"
#include "fuzz_quiet.h"
#include "link/commands.h"
#include "link/j2534_com.h"
#include "link/service/device_config.h"
#include "link/service/ota.h"
#include "link/transport/tcp.h"
#include "log/j2534_log.h"

namespace {

// Fills the 8 bytes past read_size in the CONFIG_READ case, so any of them changed after the call
// shows that config_read wrote beyond the size it was given.
constexpr uint8_t GUARD = 0xA5;

// Scans the list in order and returns true on the first equal entry, or false if none matches or
// the list is empty.
bool one_of(int32_t v, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed)
        if (v == a) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs();
    if (size < 1) return 0;
    static const uint8_t cmds[] = {
        J2534_CMD_OTA_BEGIN,   J2534_CMD_OTA_DATA,     J2534_CMD_OTA_END,      J2534_CMD_OTA_ABORT,
        J2534_CMD_CONFIG_READ, J2534_CMD_CONFIG_WRITE, J2534_CMD_CONFIG_RESET, J2534_CMD_REBOOT};
    // cmds has 8 entries, so data[0] % 8 picks the command and data[0] / 8 (0..31) sets the read
    // size; for example data[0] = 19 picks cmds[3], OTA_ABORT, with read_size 1 + 2 = 3.
    uint8_t cmd = cmds[data[0] % sizeof cmds];
    uint32_t read_size = 1u + data[0] / sizeof cmds; // 1..32
    // The payload is every byte after byte 0, capped at 6139 bytes.
    size_t len = size - 1 > 6139 ? 6139 : size - 1;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The 4 header bytes come first, then the payload, then one trailing byte that stays zero.
    std::vector<uint8_t> frame(len + 5, 0);
    frame[0] = 0x55;
    frame[1] = cmd;
    frame[2] = static_cast<uint8_t>(len & 0xFF);
    // The cap keeps len >> 8 at most 0x17, so the length's high bits never reach bit 5, which is
    // OR'd in separately.
    frame[3] = static_cast<uint8_t>((len >> 8) | (1 << 5));
    if (len) memcpy(frame.data() + 4, data + 1, len);
    if (send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return 0;
    // Shutting down the writing end makes any read past the frame see end of stream instead of
    // waiting for more bytes.
    shutdown(fds[1], SHUT_WR);

    J2534_com com;
    com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(fds[0]));
    int32_t r = 0;
    switch (cmd) {
    case J2534_CMD_OTA_BEGIN: {
        ota_begin_response_t a{};
        r = ota_begin(com, 1, 2, 3, &a);
        if (!one_of(r, {0, OTA_ERR_LINK, OTA_ERR_BEGIN})) abort();
        // ota_begin must succeed exactly when the payload has at least 6 bytes and its first byte
        // is 0; any other payload must fail.
        if ((r == 0) != (len >= 6 && data[1] == 0)) abort();
        break;
    }
    case J2534_CMD_OTA_DATA: {
        ota_data_response_t a{};
        const uint8_t chunk[3] = {1, 2, 3};
        r = ota_data(com, 0, chunk, sizeof chunk, 0, &a);
        if (!one_of(r, {0, OTA_ERR_LINK, OTA_ERR_DATA, OTA_ERR_CRC})) abort();
        // With at least 3 payload bytes, the first byte decides the result: 0 gives success, 1
        // gives OTA_ERR_CRC and any other value gives OTA_ERR_DATA.
        if (len >= 3 && r != (data[1] == 0 ? 0 : data[1] == 1 ? OTA_ERR_CRC : OTA_ERR_DATA))
            abort();
        break;
    }
    case J2534_CMD_OTA_END: {
        ota_end_response_t a{};
        r = ota_end(com, &a);
        if (!one_of(r, {0, OTA_ERR_LINK, OTA_ERR_END})) abort();
        break;
    }
    case J2534_CMD_OTA_ABORT: {
        ota_abort_response_t a{};
        r = ota_abort(com, &a);
        // The abort must succeed on any non-empty payload and report a link error only when the
        // payload is empty.
        if (r != (len >= 1 ? 0 : OTA_ERR_LINK)) abort();
        break;
    }
    case J2534_CMD_CONFIG_READ: {
        std::vector<char> buf(read_size + 8, static_cast<char>(GUARD));
        r = config_read(com, buf.data(), read_size);
        if (r != STATUS_NOERROR) abort();
        // A read must succeed and leave a zero byte within the first read_size bytes, so that the
        // text is terminated.
        if (!memchr(buf.data(), 0, read_size)) abort();
        for (size_t i = read_size; i < buf.size(); ++i)
            if (static_cast<uint8_t>(buf[i]) != GUARD) abort();
        break;
    }
    case J2534_CMD_CONFIG_WRITE:
        r = config_write(com, "{}");
        if (!one_of(r, {STATUS_NOERROR, ERR_FAILED, ERR_DEVICE_NOT_CONNECTED})) abort();
        break;
    case J2534_CMD_CONFIG_RESET:
        r = config_reset(com);
        if (!one_of(r, {STATUS_NOERROR, ERR_FAILED})) abort();
        break;
    default:
        // The default case is cmds[7], the reboot command.
        r = reboot(com);
        if (!one_of(r, {STATUS_NOERROR, ERR_FAILED})) abort();
        break;
    }
    close(fds[1]);
    return 0;
}
