// Selecting a VCI behind a relay: the select request, its answers and redirects.
#include "link/service/devhub.h"

#include <cstdio>
#include <cstring>

#include "link/j2534_com.h"
#include "link/wire.h"

namespace {

// The first byte of every select request.
constexpr uint8_t SELECT_FORMAT = 2;
// The only redirect format accepted, read at answer[2].
constexpr uint8_t REDIRECT_FORMAT = 1;
// The answer buffer of devhub_select; got may report more than this, and only this much is parsed.
constexpr uint32_t SELECT_ANSWER_SIZE = 256;
constexpr uint32_t SELECT_WAIT_MS = 2000;

} // namespace

// Layout: format byte, user length n, n user bytes, six PIN bytes, type, then sn as a
// little-endian u32, n + 13 bytes in all. Example: user "ab" gives 15 bytes, with the PIN at 4..9,
// type at 10 and sn at 11..14. out must hold DEVHUB_REQUEST_MAX bytes and pin at least six.
uint32_t devhub_build_request(const char *user, size_t user_len, const char *pin, uint8_t type,
                              uint32_t sn, uint8_t *out) {
    // Clamping to 254 keeps n within the one-byte length field.
    size_t n = user_len > DEVHUB_USER_MAX ? DEVHUB_USER_MAX : user_len;
    out[0] = SELECT_FORMAT;
    out[1] = static_cast<uint8_t>(n);
    memcpy(out + 2, user, n);
    memcpy(out + 2 + n, pin, DEVHUB_PIN_LEN);
    out[8 + n] = type;
    put_u32le(out + 9 + n, sn);
    return static_cast<uint32_t>(n + 13);
}

// Redirect layout: two status bytes, the format byte, host length n, then n host bytes, so len
// must be at least n + 4. Example: a 9-byte host needs at least 13 bytes.
bool devhub_parse_redirect(const uint8_t *answer, uint32_t len, char *host, char *why,
                           size_t why_size) {
    // At least four bytes are needed to reach the host length byte.
    if (len <= 3) {
        snprintf(why, why_size, "DevHub select: truncated redirect header (%u bytes)", len);
        return false;
    }
    if (answer[2] != REDIRECT_FORMAT) {
        snprintf(why, why_size, "DevHub select: unsupported redirect version %u", answer[2]);
        return false;
    }
    uint32_t n = answer[3];
    if (n == 0) {
        snprintf(why, why_size, "DevHub select: empty redirect host");
        return false;
    }
    if (len < n + 4) {
        snprintf(why, why_size, "DevHub select: invalid redirect response (truncated)");
        return false;
    }
    memcpy(host, answer + 4, n); // n is at most 255: the text and its NUL fit
    host[n] = 0;
    return true;
}

// Checks the pointers, clamps the user text, picks or checks the PIN, builds and sends the
// request, then maps the status.
int32_t devhub_select(J2534_com &link, const char *user_info, const char *pin, uint32_t sn,
                      uint8_t type, char *redirect_host) {
    link.log('I', "DevHub select: sn=%u, type=%u\n", sn, type);
    if (!user_info || !redirect_host) {
        link.log('E', "devhub_select: NULL pointer\n");
        return ERR_NULL_PARAMETER;
    }
    size_t n = strlen(user_info);
    if (n > DEVHUB_USER_MAX) {
        link.log('W', "devhub_select: user_info truncated to 254 bytes\n");
        n = DEVHUB_USER_MAX;
    }
    // A null or empty PIN takes the default; any other must be exactly six ASCII digits.
    if (!pin || !*pin) {
        pin = DEVHUB_DEFAULT_PIN;
        link.log('I', "devhub_select: using default PIN\n");
    } else {
        size_t pin_len = strlen(pin);
        if (pin_len != DEVHUB_PIN_LEN) {
            link.log('E', "devhub_select: invalid PIN length %zu (must be 6)\n", pin_len);
            return ERR_INVALID_MSG;
        }
        for (size_t i = 0; i < DEVHUB_PIN_LEN; ++i) {
            if (pin[i] < '0' || pin[i] > '9') {
                link.log('E', "devhub_select: PIN must contain only digits\n");
                return ERR_INVALID_MSG;
            }
        }
    }

    uint8_t req[DEVHUB_REQUEST_MAX];
    uint32_t req_len = devhub_build_request(user_info, n, pin, type, sn, req);
    link.log('I', "DevHub select: user=%.*s, sn=%u, req_len=%u\n", static_cast<int>(n), user_info,
             sn, req_len);
    uint8_t answer[SELECT_ANSWER_SIZE];
    // got goes in as the buffer's capacity and comes back as the received length.
    uint32_t got = sizeof answer;
    uint32_t elapsed = 0;
    int32_t result = link.send_command(J2534_CMD_DEVHUB_SELECT, req, req_len, answer, &got,
                                       SELECT_WAIT_MS, &elapsed);
    // Cleared here, so every return after the send leaves the host empty unless a redirect parses;
    // a parse failure writes nothing.
    redirect_host[0] = 0;
    // A success answer shorter than two bytes is refused with set_last_error's status.
    if (result == STATUS_NOERROR && got < 2)
        return link.set_last_error("DevHub select: short answer (%u bytes)", got);
    switch (result) {
    case ERR_DEVICE_NOT_CONNECTED:
        link.log('W', "DevHub select: device not connected\n");
        return result;
    case ERR_OPEN_FAILED:
        link.log('W', "DevHub select: device in boot mode\n");
        return result;
    case STATUS_NOERROR:
        link.log('I', "DevHub select: device found (time=%u ms)\n", elapsed);
        return result;
    case DEVHUB_REDIRECT: {
        link.log('I', "DevHub select: redirect response\n");
        char why[96];
        // got can exceed the buffer when the answer was longer, so only the stored bytes are
        // parsed.
        uint32_t stored = got < SELECT_ANSWER_SIZE ? got : SELECT_ANSWER_SIZE;
        if (!devhub_parse_redirect(answer, stored, redirect_host, why, sizeof why))
            return link.set_last_error("%s", why);
        link.log('I', "DevHub select: redirect to '%s'\n", redirect_host);
        return result;
    }
    default:
        // Any other status is logged and passed through unchanged.
        link.log('E', "DevHub select: error 0x%02X\n", static_cast<unsigned>(result));
        return result;
    }
}
