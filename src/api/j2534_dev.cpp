/*
 * Keeps a fixed table of device slots behind one mutex and maps the host's device and channel
 * identifiers onto the links stored there. An open parses the name, either the direct
 * "<prefix>;<letter><address>" form or the relay form with ";h:" keys, reserves the lowest free
 * slot as opening, brings the link up outside the lock, then marks the slot open or frees it.
 * Dispatch calls take a shared pointer to the link under the lock and use it without the lock, so
 * a close can clear the slot while a call still holds the link. A channel identifier carries the
 * device slot in its upper 16 bits and the link's channel in its lower 16.
 */
#include "api/j2534_dev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/flows/boot_target.h"
#include "api/j2534_dll.h"
#include "common/version.h"
#include "link/last_error.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";
// Only the first 80 characters of a direct name are searched for the ';'.
constexpr size_t NAME_SCAN_LIMIT = 80;
// An address keeps at most 79 characters, plus its terminator.
constexpr size_t ADDRESS_MAX = 79;
// Counted after each redirect connect, so the third redirect's link is closed without a select:
// selects reach the first relay and at most two redirect targets.
constexpr int DEVHUB_MAX_REDIRECTS = 3;

// Guards every field of the devices table and devices_initialized.
std::mutex devices_mutex;
devices_t devices[MAX_DEVICES];
bool devices_initialized = false;

// Drops only the slot's own reference to the link; a caller still holding a copy keeps the link
// object alive. The relay fields are left as they were and are read only while is_devhub is set.
void reset_slot(devices_t &d) {
    d.com.reset();
    d.name[0] = 0;
    d.link = 0;
    d.boot_type = 0;
    d.is_devhub = 0;
    d.state = SLOT_FREE;
}

// Lowest free slot, or -1; caller holds devices_mutex.
int free_slot_locked() {
    for (uint32_t i = 0; i < MAX_DEVICES; ++i)
        if (devices[i].state == SLOT_FREE) return static_cast<int>(i);
    return -1;
}

// Puts a new link in the lowest free slot, named `name` from now on; -1 when all are in use.
// Caller holds devices_mutex.
int reserve_slot_locked(const char *name, std::shared_ptr<J2534_com> &com) {
    // The slot is SLOT_OPENING from here on, so no other open takes it and dispatch does not see
    // it, while the link comes up without the lock.
    int slot = free_slot_locked();
    if (slot < 0) return -1;
    com = std::make_shared<J2534_com>();
    devices[slot].com = com;
    devices[slot].state = SLOT_OPENING;
    snprintf(devices[slot].name, sizeof devices[slot].name, "%s", name);
    return slot;
}

// Takes devices_mutex itself, so a caller must not hold it.
void release_slot(int slot) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    reset_slot(devices[slot]);
}

// Copies at most size - 1 characters and always terminates; size must be nonzero.
void copy_text(char *dst, size_t size, const char *src, size_t len) {
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

struct LinkType {
    char letter;
    // Device type handed to dev_open; 'b' and 'm' share the Bluetooth MAC type.
    uint8_t type;
    // 'n' addresses are cut to 16 characters and 'm' addresses to 18; the others keep up to
    // ADDRESS_MAX.
    size_t max_len; // 0: as given
};

constexpr LinkType kLinkTypes[] = {
    {'n', DEV_TYPE_LAN, 16},           {'b', DEV_TYPE_BLUETOOTH_MAC, 0},
    {'m', DEV_TYPE_BLUETOOTH_MAC, 18}, {'u', DEV_TYPE_BLUETOOTH_UUID, 0},
    {'c', DEV_TYPE_SERIAL, 0},
};

const LinkType *find_link_type(char letter) {
    for (const LinkType &t : kLinkTypes)
        if (t.letter == letter) return &t;
    return nullptr;
}

// Value of a DevHub key: the text after the key up to the next ';' or the end.
const char *devhub_value(const char *name, const char *key, size_t *len) {
    // strstr finds the key anywhere in the name; the value ends at the next ';', so
    // "x;h:r1;u:ab;s:12" gives "r1" with length 2 for ";h:".
    const char *p = strstr(name, key);
    if (!p) return nullptr;
    p += strlen(key);
    *len = strcspn(p, ";");
    return p;
}

// The whole text as the C library's unsigned decimal conversion reads it (leading blanks
// and a sign allowed), no larger than max.
bool parse_decimal(const char *text, unsigned long long max, unsigned long long *out) {
    // strtoull only sets errno on failure, so it is cleared first to keep a stale value from
    // rejecting good input.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Rejects text with no digits, an out-of-range conversion, trailing characters and any value
    // above max.
    if (end == text || errno != 0 || *end != 0 || v > max) return false;
    *out = v;
    return true;
}

// fmt carries one %zu for the length that failed.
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
    // Defaults for the optional keys: the default PIN when ";p:" is absent and dev_type 1 when
    // ";t:" is absent.
    memset(params, 0, sizeof *params);
    snprintf(params->pin, sizeof params->pin, "%s", DEVHUB_DEFAULT_PIN);
    params->dev_type = 1;

    size_t host_len = 0, user_len = 0, pin_len = 0, type_len = 0, sn_len = 0;
    const char *host = devhub_value(name, ";h:", &host_len);
    const char *user = devhub_value(name, ";u:", &user_len);
    const char *pin = devhub_value(name, ";p:", &pin_len);
    const char *type = devhub_value(name, ";t:", &type_len);
    const char *sn = devhub_value(name, ";s:", &sn_len);
    // Only ";h:", ";u:" and ";s:" are required; ";p:" and ";t:" are checked only when present.
    if (!host || !user || !sn) {
        log_line(0, 'E', TAG, "parse_devhub: missing required parameters (h:, u:, s:)\n");
        return ERR_INVALID_MSG;
    }

    // Only the text before a ':' in the host value is kept, so "r1:443" gives the host "r1".
    const char *colon = static_cast<const char *>(memchr(host, ':', host_len));
    if (colon) host_len = static_cast<size_t>(colon - host);
    if (host_len < 1 || host_len > 255)
        return devhub_fail("parse_devhub: invalid host length %zu\n", host_len);
    copy_text(params->host, sizeof params->host, host, host_len);

    if (user_len < 1 || user_len > 254)
        return devhub_fail("parse_devhub: invalid user_info length %zu\n", user_len);
    copy_text(params->user_info, sizeof params->user_info, user, user_len);

    if (pin) {
        // A PIN that is given must be exactly six characters.
        if (pin_len != 6)
            return devhub_fail("parse_devhub: invalid PIN length %zu (must be 6)\n", pin_len);
        copy_text(params->pin, sizeof params->pin, pin, pin_len);
    }

    if (type) {
        // At most seven characters fit text[8], and the value must be 0 to 255 to fit a uint8_t.
        if (type_len < 1 || type_len > 7)
            return devhub_fail("parse_devhub: invalid dev_type length %zu\n", type_len);
        char text[8];
        copy_text(text, sizeof text, type, type_len);
        unsigned long long v = 0;
        if (!parse_decimal(text, 255, &v))
            return devhub_fail_text("parse_devhub: invalid dev_type value '%s'\n", text);
        params->dev_type = static_cast<uint8_t>(v);
    }

    // At most fifteen characters fit sn_text[16], and the value must fit 32 bits.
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
    size_t scan = strnlen(name, NAME_SCAN_LIMIT);
    const char *semi = static_cast<const char *>(memchr(name, ';', scan));
    // A name with no ';' in its first 80 characters, or with nothing after it, is treated as a
    // missing parameter.
    if (!semi || semi[1] == 0) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    char letter = semi[1];
    const LinkType *link = find_link_type(letter);
    // 's' is refused with its own log line before the table lookup; any other letter not in the
    // table logs its character code.
    if (letter == 's') {
        log_line(0, 'E', TAG, "open > ERR_OPEN_FAILED\n");
        return ERR_OPEN_FAILED;
    }
    if (!link) {
        log_line(0, 'E', TAG, "open%i > ERR_OPEN_FAILED\n",
                 static_cast<int>(static_cast<unsigned char>(letter)));
        return ERR_OPEN_FAILED;
    }
    const char *rest = semi + 2;
    size_t len = strnlen(rest, ADDRESS_MAX);
    if (link->max_len && len > link->max_len) len = link->max_len;
    copy_text(address, ADDRESS_MAX + 1, rest, len);
    // A name that ends right after its letter leaves an empty address, reported as a missing
    // parameter.
    if (!address[0]) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    *type = link->type;
    return STATUS_NOERROR;
}

namespace {

// Ends a relayed open that got no VCI: the link closed, the slot free again.
int32_t devhub_give_up(J2534_com &com, int slot, int32_t status) {
    // The link is closed while the slot is still reserved, then the slot is freed.
    com.dev_close();
    release_slot(slot);
    return status;
}

// The TLS link to a relay on the reserved slot; a failure frees the slot. `what` names the
// connection in the failure line: "" for the first relay, "redirect " for the others.
int32_t devhub_connect(J2534_com &com, const char *host, int slot, const char *what) {
    int32_t status = com.open_lan_tls(host, DEVHUB_PORT, slot);
    if (status != STATUS_NOERROR) {
        log_line(0, 'E', TAG, "open DevHub %sconnect to %s failed: %d\n", what, host,
                 static_cast<int>(status));
        // The host learns why, as after any other failed open.
        char text[80];
        com.get_last_error_str(text, sizeof text);
        if (text[0]) set_last_error_global("%s", text);
        // Every connect failure frees the slot here, so callers return the status with nothing
        // left to undo.
        release_slot(slot);
    }
    return status;
}

// A DevHub name: TLS to the relay, then the select, following up to three redirects.
int32_t open_devhub(const char *name, uint32_t *pDeviceID) {
    log_line(0, 'I', TAG, "open DevHub mode detected\n");
    devhub_params_t params;
    int32_t status = parse_devhub_string(name, &params);
    if (status != STATUS_NOERROR) return status;

    int slot;
    std::shared_ptr<J2534_com> com;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        // Reserved under the empty name, so the in-use check in open_device, which compares
        // non-empty addresses, never matches a relay slot while it opens.
        slot = reserve_slot_locked("", com);
        if (slot < 0) {
            log_line(0, 'E', TAG, "open DevHub > ERR_EXCEEDED_LIMIT\n");
            return ERR_EXCEEDED_LIMIT;
        }
    }

    char host[DEVHUB_HOST_SIZE];
    snprintf(host, sizeof host, "%s", params.host);
    status = devhub_connect(*com, host, slot, "");
    if (status != STATUS_NOERROR) return status;
    for (int redirects = 0;;) {
        char redirect[DEVHUB_HOST_SIZE];
        status =
            com->devhub_select(params.user_info, params.pin, params.sn, params.dev_type, redirect);
        if (status == STATUS_NOERROR) {
            log_line(0, 'I', TAG, "open DevHub device found (sn=%u)\n", params.sn);
            break;
        }
        // A redirect with no host falls through to the generic select failure below.
        if (status == DEVHUB_REDIRECT && redirect[0]) {
            log_line(0, 'I', TAG, "open DevHub redirect to %s\n", redirect);
            // The old relay's link is closed before the same link object connects to the new host.
            com->dev_close();
            snprintf(host, sizeof host, "%s", redirect);
            status = devhub_connect(*com, host, slot, "redirect ");
            if (status != STATUS_NOERROR) return status;
            if (++redirects == DEVHUB_MAX_REDIRECTS)
                return devhub_give_up(*com, slot,
                                      set_last_error_global("DevHub too many redirects"));
            continue;
        }
        // This select status marks a VCI in its boot loader; the latched host is the relay reached
        // last, after any redirects.
        if (status == ERR_OPEN_FAILED) {
            log_line(0, 'W', TAG, "open DevHub device in boot (sn=%u) \u2014 latch boot target\n",
                     params.sn);
            latch_boot_target(host, params.user_info, params.pin, params.sn, params.dev_type);
            return devhub_give_up(*com, slot, status);
        }
        log_line(0, 'E', TAG, "open DevHub select failed: 0x%02X\n", static_cast<unsigned>(status));
        return devhub_give_up(*com, slot, status);
    }

    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        devices_t &d = devices[slot];
        // The published name is "devhub_<sn>", and the relay fields store the final host so
        // device_relay_params can hand them to later flows.
        snprintf(d.name, sizeof d.name, "devhub_%u", params.sn);
        d.is_devhub = 1;
        snprintf(d.devhub_host, sizeof d.devhub_host, "%s", host);
        snprintf(d.devhub_user_info, sizeof d.devhub_user_info, "%s", params.user_info);
        snprintf(d.devhub_pin, sizeof d.devhub_pin, "%s", params.pin);
        d.devhub_sn = params.sn;
        d.devhub_dev_type = params.dev_type;
        d.state = SLOT_OPEN;
    }
    *pDeviceID = static_cast<uint32_t>(slot);
    log_line(0, 'I', TAG, "open DevHub success: device_id=%u, sn=%u\n", static_cast<unsigned>(slot),
             params.sn);
    return STATUS_NOERROR;
}

} // namespace

// Returns -1 when every slot is in use; a reserved slot stays opening until finish_boot_slot or
// release_boot_slot.
int reserve_boot_slot(std::shared_ptr<J2534_com> &com) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return reserve_slot_locked("", com);
}

// The link letter stays 0 from the last reset, so get_opened_device_link, and with it the scan,
// skips boot slots.
void finish_boot_slot(int slot, const char *name, uint16_t boot_type) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices_t &d = devices[slot];
    snprintf(d.name, sizeof d.name, "%s", name);
    d.boot_type = boot_type;
    d.is_devhub = 0;
    d.state = SLOT_OPEN;
}

void release_boot_slot(int slot) {
    release_slot(slot);
}

// Accepts any slot holding a link, whatever its state; the slot is cleared under the lock and
// boot_close runs after it is released.
int32_t boot_close_device(uint32_t device_id) {
    std::shared_ptr<J2534_com> com;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        if (device_id < MAX_DEVICES && devices[device_id].com) {
            com = devices[device_id].com;
            reset_slot(devices[device_id]);
        }
    }
    if (!com) {
        log_line(0, 'E', TAG, "boot_close dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                 static_cast<int>(device_id));
        return ERR_INVALID_DEVICE_ID;
    }
    com->boot_close();
    return STATUS_NOERROR;
}

// False unless the slot is open with a link; params is filled only for relay slots and left
// untouched otherwise.
bool device_relay_params(uint32_t dev, std::shared_ptr<J2534_com> &com, devhub_params_t *params,
                         bool *is_devhub) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    if (dev >= MAX_DEVICES || devices[dev].state != SLOT_OPEN || !devices[dev].com) return false;
    const devices_t &d = devices[dev];
    com = d.com;
    *is_devhub = d.is_devhub != 0;
    if (*is_devhub) {
        snprintf(params->host, sizeof params->host, "%s", d.devhub_host);
        snprintf(params->user_info, sizeof params->user_info, "%s", d.devhub_user_info);
        snprintf(params->pin, sizeof params->pin, "%s", d.devhub_pin);
        params->sn = d.devhub_sn;
        params->dev_type = d.devhub_dev_type;
    }
    return true;
}

int32_t open_device(const char *name, uint32_t *pDeviceID) {
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        // The first open resets every slot once; later opens skip this.
        if (!devices_initialized) {
            for (devices_t &d : devices)
                reset_slot(d);
            devices_initialized = true;
        }
    }
    if (!pDeviceID || !name || !*name) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }

    if (strstr(name, ";h:")) return open_devhub(name, pDeviceID);

    uint8_t type = 0;
    char address[ADDRESS_MAX + 1];
    int32_t parsed = parse_device_name(name, &type, address);
    if (parsed != STATUS_NOERROR) return parsed;
    log_line(0, 'I', TAG, "open param: %s, type:%i\n", address, type);

    int slot;
    std::shared_ptr<J2534_com> com;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        for (const devices_t &d : devices) {
            // An address matching a slot in any state but free, whether opening, open or closing,
            // counts as in use.
            if (d.state != SLOT_FREE && strcmp(d.name, address) == 0) {
                log_line(0, 'E', TAG, "open name:%s > ERR_DEVICE_IN_USE\n", name);
                return ERR_DEVICE_IN_USE;
            }
        }
        slot = reserve_slot_locked(address, com);
        if (slot < 0) {
            log_line(0, 'E', TAG, "open > ERR_EXCEEDED_LIMIT\n");
            return ERR_EXCEEDED_LIMIT;
        }
        // The link letter is kept for the scan; strchr always finds the ';' that parse_device_name
        // already found.
        devices[slot].link = strchr(name, ';')[1];
    }

    // The link opens without the lock; the slot stays SLOT_OPENING until the lock is taken again
    // below.
    int32_t status = com->dev_open(type, address, slot);
    if (status != STATUS_NOERROR) {
        char text[80];
        com->get_last_error_str(text, sizeof text);
        if (text[0]) set_last_error_global("%s", text);
        release_slot(slot);
        return status;
    }
    *pDeviceID = static_cast<uint32_t>(slot);
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices[slot].is_devhub = 0;
    devices[slot].state = SLOT_OPEN;
    return STATUS_NOERROR;
}

int32_t close_device(uint32_t dev) {
    std::shared_ptr<J2534_com> com;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        if (dev >= MAX_DEVICES) {
            log_line(0, 'E', TAG, "close dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                     static_cast<int>(dev));
            return ERR_INVALID_DEVICE_ID;
        }
        devices_t &d = devices[dev];
        // A slot whose open or close is still in progress is not open.
        if (d.state != SLOT_OPEN) {
            log_line(0, 'E', TAG, "close dev_id:%i > ERR_DEVICE_NOT_OPEN\n", static_cast<int>(dev));
            // A slot that is not open is reported as ERR_INVALID_DEVICE_ID, the same code as an
            // index out of range.
            return ERR_INVALID_DEVICE_ID;
        }
        com = d.com;
        d.state = SLOT_CLOSING; // dispatch refuses it; no open takes it yet
    }
    // The link is closed outside the lock, while SLOT_CLOSING keeps the index from being reused
    // until release_slot.
    com->dev_close();
    com.reset();
    log_dev_close(static_cast<int>(dev));
    release_slot(static_cast<int>(dev));
    return STATUS_NOERROR;
}

std::shared_ptr<J2534_com> get_device_handle(uint32_t dev) {
    // Out-of-range identifiers are refused before the lock is taken.
    if (dev >= MAX_DEVICES) return nullptr;
    std::lock_guard<std::mutex> lock(devices_mutex);
    const devices_t &d = devices[dev];
    return d.state == SLOT_OPEN ? d.com : nullptr;
}

// Reads the lowest-numbered slot holding a link, in any state; text must hold 80 bytes.
int32_t get_last_error_device(char *text) {
    std::shared_ptr<J2534_com> com;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        for (const devices_t &d : devices) {
            if (d.com) {
                com = d.com;
                break;
            }
        }
    }
    if (!com) return ERR_DEVICE_NOT_OPEN;
    com->get_last_error_str(text, 80);
    return STATUS_NOERROR;
}

int32_t get_opened_device_info(uint32_t dev, char *name, uint32_t capacity, bool *open) {
    if (dev >= MAX_DEVICES) return ERR_INVALID_DEVICE_ID;
    std::lock_guard<std::mutex> lock(devices_mutex);
    const devices_t &d = devices[dev];
    bool in_use = d.state != SLOT_FREE;
    if (open) *open = in_use;
    // Free slots give an empty name; a capacity of 0 or a null name leaves the buffer untouched.
    if (name && capacity)
        copy_text(name, capacity, in_use ? d.name : "", in_use ? strlen(d.name) : 0);
    return STATUS_NOERROR;
}

bool get_opened_device_link(uint32_t dev, char *letter, char *address, uint32_t capacity) {
    if (dev >= MAX_DEVICES || !letter || !address || !capacity) return false;
    std::lock_guard<std::mutex> lock(devices_mutex);
    const devices_t &d = devices[dev];
    if (d.state != SLOT_OPEN || !d.link) return false;
    *letter = d.link;
    // The slot name of a direct open is its parsed address, which is what the scan reports.
    copy_text(address, capacity, d.name, strlen(d.name));
    return true;
}

namespace {

// Runs op on the link of device `dev`; a missing link writes the dispatch line.
template <class Op> int32_t with_device(uint32_t dev, const char *what, Op op) {
    std::shared_ptr<J2534_com> com = get_device_handle(dev);
    if (!com) {
        log_line(0, 'E', TAG, "%s dev_id:%i > ERR_INVALID_DEVICE_ID\n", what,
                 static_cast<int>(dev));
        return ERR_INVALID_DEVICE_ID;
    }
    return op(*com);
}

// Runs op on the link of the device in the upper half of channel identifier `chan`.
template <class Op>
int32_t with_channel(uint32_t chan, const char *what, Op op, bool print_whole_id = false) {
    // The device is chan >> 16 and the link's channel is chan & 0xFFFF: 0x00020005 is channel 5 on
    // device 2.
    std::shared_ptr<J2534_com> com = get_device_handle(chan >> 16);
    if (!com) {
        // Only disconnect logs the whole channel identifier; the other calls log just the device
        // part.
        uint32_t shown = print_whole_id ? chan : chan >> 16;
        log_line(0, 'E', TAG, "%s dev_id:%i > ERR_DEVICE_NOT_OPEN\n", what,
                 static_cast<int>(shown));
        return ERR_DEVICE_NOT_OPEN;
    }
    return op(*com);
}

} // namespace

int32_t connect_device(uint32_t dev, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                       uint32_t *pChannelID) {
    std::shared_ptr<J2534_com> com = get_device_handle(dev);
    if (!com) {
        // Both cases return ERR_INVALID_DEVICE_ID; only the log line tells them apart.
        const char *why = dev >= MAX_DEVICES ? "ERR_INVALID_DEVICE_ID" : "ERR_DEVICE_NOT_OPEN";
        log_line(0, 'E', TAG, "conn dev_id:%i > %s\n", static_cast<int>(dev), why);
        return ERR_INVALID_DEVICE_ID;
    }
    return com->dev_connect(ProtocolID, Flags, BaudRate, pChannelID);
}

int32_t qconnect_device(uint32_t dev, uint8_t *pData, uint32_t DataSize, uint32_t *pChannelID) {
    return with_device(dev, "qconnect", [&](J2534_com &com) {
        return com.dev_qconnect(pData, DataSize, pChannelID);
    });
}

int32_t disconnect_device(uint32_t chan) {
    return with_channel(
        chan, "disconn", [&](J2534_com &com) { return com.dev_disconnect(chan & 0xFFFF); }, true);
}

int32_t read_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) {
    return with_channel(chan, "rd_msg", [&](J2534_com &com) {
        return com.read_msgs(chan & 0xFFFF, pMsg, pNumMsgs, Timeout);
    });
}

int32_t write_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) {
    return with_channel(chan, "wr_msg", [&](J2534_com &com) {
        return com.write_msgs(chan & 0xFFFF, pMsg, pNumMsgs, Timeout);
    });
}

int32_t start_periodic_msg_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pMsgID,
                                  uint32_t TimeInterval) {
    return with_channel(chan, "start_per_msg", [&](J2534_com &com) {
        return com.start_periodic_msg(chan & 0xFFFF, pMsg, pMsgID, TimeInterval);
    });
}

int32_t stop_periodic_msg_device(uint32_t chan, uint32_t MsgID) {
    return with_channel(chan, "stop_per_msg", [&](J2534_com &com) {
        return com.stop_periodic_msg(chan & 0xFFFF, MsgID);
    });
}

int32_t start_msg_filter_device(uint32_t chan, uint32_t FilterType, pt_msg_t *pMaskMsg,
                                pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                                uint32_t *pFilterID) {
    return with_channel(chan, "start_flt", [&](J2534_com &com) {
        return com.start_msg_filter(chan & 0xFFFF, FilterType, pMaskMsg, pPatternMsg,
                                    pFlowControlMsg, pFilterID);
    });
}

int32_t stop_msg_filter_device(uint32_t chan, uint32_t FilterID) {
    return with_channel(chan, "stop_flt", [&](J2534_com &com) {
        return com.stop_msg_filter(chan & 0xFFFF, FilterID);
    });
}

int32_t set_programming_voltage_device(uint32_t dev, uint32_t PinNumber, uint32_t Voltage) {
    return with_device(dev, "set_volt", [&](J2534_com &com) {
        return com.set_programming_voltage(PinNumber, Voltage);
    });
}

int32_t read_version_device(uint32_t dev, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion) {
    return with_device(dev, "rd_ver", [&](J2534_com &com) {
        int32_t status = com.read_version(pFirmwareVersion);
        if (status == STATUS_NOERROR) {
            // The version texts are copied at their full array sizes, so the host's buffers must
            // hold that many bytes.
            if (pDllVersion) memcpy(pDllVersion, dll_ver, sizeof dll_ver);
            if (pApiVersion) memcpy(pApiVersion, api_ver, sizeof api_ver);
        }
        return status;
    });
}

int32_t read_marks_device(uint32_t dev, mark_t *pMarks) {
    return with_device(dev, "rd_mask", [&](J2534_com &com) { return com.read_marks(pMarks); });
}

int32_t status_device(uint32_t chan, uint16_t *pTp, uint32_t *pMem, uint32_t *pBatteryVoltage) {
    return with_channel(chan, "status", [&](J2534_com &com) {
        return com.dev_status(chan & 0xFFFF, pTp, pMem, pBatteryVoltage);
    });
}

int32_t ioctl_device(uint32_t chan, uint32_t IoctlID, void *pInput, void *pOutput) {
    return with_channel(chan, "ioctl", [&](J2534_com &com) {
        return com.ioctl(chan & 0xFFFF, IoctlID, pInput, pOutput);
    });
}

int32_t devhub_select_device(uint32_t dev, const char *user_info, const char *pin, uint32_t sn,
                             uint8_t type, char *redirect_host) {
    std::shared_ptr<J2534_com> com = get_device_handle(dev);
    if (!com) {
        log_line(0, 'E', TAG, "devhub_select dev_id:%u > ERR_INVALID_DEVICE_ID\n", dev);
        return ERR_INVALID_DEVICE_ID;
    }
    // Runs a relay select on the link of a device that is already open; redirect_host is filled by
    // the link.
    return com->devhub_select(user_info, pin, sn, type, redirect_host);
}

int32_t secacc_device(uint32_t chan, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                      uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout) {
    return with_channel(chan, "SecAcc", [&](J2534_com &com) {
        return com.secacc(chan & 0xFFFF, pMsg, Arg32, pBytes, NumBytes, Arg1, Arg2, Timeout);
    });
}
