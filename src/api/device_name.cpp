/*
 * Parses the two device-name forms PassThruOpen takes. parse_devhub_string picks the ';h:', ';u:',
 * ';p:', ';t:' and ';s:' values out of a relay name, checks each length and numeric range, and
 * fills devhub_params_t, with defaults for the optional PIN and type. parse_device_name reads the
 * direct form: the letter after the first ';' picks a LinkKind, and the text after it, cut to that
 * kind's limit, becomes the address. Both log each refusal and return a J2534 status code.
 */
#include "api/device_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";
constexpr size_t NAME_SCAN_LIMIT = 80;

void copy_text(char *dst, size_t size, const char *src, size_t len) {
    // Cuts len to size - 1 so there is always room for the terminator; an 80-byte buffer takes at
    // most 79 characters.
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Value of a DevHub key: the text after the key up to the next ';' or the end.
const char *devhub_value(const char *name, const char *key, size_t *len) {
    // Every key begins with ';' and every value stops at ';', so a key is matched only at the
    // start of a field; when a key appears twice, the first one wins.
    const char *p = strstr(name, key);
    if (!p) return nullptr;
    p += strlen(key);
    *len = strcspn(p, ";");
    return p;
}

// The whole text as the C library's unsigned decimal conversion reads it (leading blanks
// and a sign allowed), no larger than max.
bool parse_decimal(const char *text, unsigned long long max, unsigned long long *out) {
    errno = 0;
    char *end = nullptr;
    // The checks refuse overflow (errno), an empty or blank text (end == text), trailing
    // characters such as "12a" (*end) and values over max. "-1" becomes the largest unsigned value
    // and fails the max test.
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || errno != 0 || *end != 0 || v > max) return false;
    *out = v;
    return true;
}

int32_t devhub_fail(const char *fmt, size_t len) {
    log_line(0, 'E', TAG, fmt, len);
    return ERR_INVALID_MSG;
}

int32_t devhub_fail_text(const char *fmt, const char *text) {
    log_line(0, 'E', TAG, fmt, text);
    return ERR_INVALID_MSG;
}

} // namespace
int32_t parse_devhub_string(const char *name, devhub_params_t *params) {
    if (!name || !params) return ERR_NULL_PARAMETER;
    // Zeroes every field so unset text stays terminated, then sets the defaults used when ';p:' or
    // ';t:' is absent: DEVHUB_DEFAULT_PIN and device type 1.
    memset(params, 0, sizeof *params);
    snprintf(params->pin, sizeof params->pin, "%s", DEVHUB_DEFAULT_PIN);
    params->dev_type = 1;

    size_t host_len = 0, user_len = 0, pin_len = 0, type_len = 0, sn_len = 0;
    const char *host = devhub_value(name, ";h:", &host_len);
    const char *user = devhub_value(name, ";u:", &user_len);
    const char *pin = devhub_value(name, ";p:", &pin_len);
    const char *type = devhub_value(name, ";t:", &type_len);
    const char *sn = devhub_value(name, ";s:", &sn_len);
    // Host, user and serial number are required; the PIN and the type are optional.
    if (!host || !user || !sn) {
        log_line(0, 'E', TAG, "parse_devhub: missing required parameters (h:, u:, s:)\n");
        return ERR_INVALID_MSG;
    }

    // A port after the host is dropped: "h:relay:443" keeps "relay", length 5. A value that starts
    // with ':' becomes empty and fails the next check.
    const char *colon = static_cast<const char *>(memchr(host, ':', host_len));
    if (colon) host_len = static_cast<size_t>(colon - host);
    if (host_len < 1 || host_len > 255)
        return devhub_fail("parse_devhub: invalid host length %zu\n", host_len);
    copy_text(params->host, sizeof params->host, host, host_len);

    // 1 to 254 characters, copied whole into the 256-byte field.
    if (user_len < 1 || user_len > 254)
        return devhub_fail("parse_devhub: invalid user_info length %zu\n", user_len);
    copy_text(params->user_info, sizeof params->user_info, user, user_len);

    if (pin) {
        // When a PIN is given it must be exactly 6 characters, and it replaces the default.
        if (pin_len != 6)
            return devhub_fail("parse_devhub: invalid PIN length %zu (must be 6)\n", pin_len);
        copy_text(params->pin, sizeof params->pin, pin, pin_len);
    }

    if (type) {
        // Up to 7 characters fit the 8-byte buffer; parse_decimal then allows only 0 to 255, so
        // "t:300" is refused even though its length is valid.
        if (type_len < 1 || type_len > 7)
            return devhub_fail("parse_devhub: invalid dev_type length %zu\n", type_len);
        char text[8];
        copy_text(text, sizeof text, type, type_len);
        unsigned long long v = 0;
        if (!parse_decimal(text, 255, &v))
            return devhub_fail_text("parse_devhub: invalid dev_type value '%s'\n", text);
        params->dev_type = static_cast<uint8_t>(v);
    }

    // Up to 15 digits, but the value may not exceed 4294967295, so the cast to uint32_t below
    // keeps it exactly.
    if (sn_len < 1 || sn_len > 15)
        return devhub_fail("parse_devhub: invalid SN length %zu\n", sn_len);
    char sn_text[16];
    copy_text(sn_text, sizeof sn_text, sn, sn_len);
    unsigned long long sn_value = 0;
    if (!parse_decimal(sn_text, 4294967295ull, &sn_value))
        return devhub_fail_text("parse_devhub: invalid SN value '%s'\n", sn_text);
    params->sn = static_cast<uint32_t>(sn_value);

    log_line(0, 'I', TAG, "parse_devhub: host=%s, user=%s, sn=%u\n", params->host,
             params->user_info, params->sn);
    return STATUS_NOERROR;
}

int32_t parse_device_name(const char *name, uint8_t *type, char *address) {
    // Only the first NAME_SCAN_LIMIT (80) characters are searched for ';'. A name with no
    // separator there, or one that ends right after it, is refused as ERR_NULL_PARAMETER.
    size_t scan = strnlen(name, NAME_SCAN_LIMIT);
    const char *semi = static_cast<const char *>(memchr(name, ';', scan));
    if (!semi || semi[1] == 0) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    char letter = semi[1];
    const LinkKind *link = link_kind(letter);
    // The letter 's' is refused with its own log line before the LinkKind checks.
    if (letter == 's') {
        log_line(0, 'E', TAG, "open > ERR_OPEN_FAILED\n");
        return ERR_OPEN_FAILED;
    }
    // Only letters whose LinkKind is marked direct are opened here. Otherwise the log shows the
    // letter's code as a number: 'x' gives "open120".
    if (!link || !link->direct) {
        log_line(0, 'E', TAG, "open%i > ERR_OPEN_FAILED\n",
                 static_cast<int>(static_cast<unsigned char>(letter)));
        return ERR_OPEN_FAILED;
    }
    const char *rest = semi + 2;
    // The address is at most DEVICE_ADDRESS_MAX (79) characters, cut further to the kind's
    // name_max when that is nonzero. The caller's buffer must hold 80 bytes.
    size_t len = strnlen(rest, DEVICE_ADDRESS_MAX);
    if (link->name_max && len > link->name_max) len = link->name_max;
    copy_text(address, DEVICE_ADDRESS_MAX + 1, rest, len);
    // An empty address, as in a name that ends with the letter, is refused.
    if (!address[0]) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    *type = link->dev_type;
    return STATUS_NOERROR;
}
