/*
 * Keeps sixteen device slots under one mutex and moves each through its states. An open reserves
 * the lowest free slot with a new link (refusing a name already held), then publishes it as open
 * or releases it. Close marks the slot closing so lookups stop serving it, then closes the link
 * and log outside the lock before freeing it. Boot flows hold slots in a state of their own that
 * lookups and close refuse. Lookups copy the shared link out under the lock, so calls on it run
 * without the mutex held.
 */
#include "api/registry.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/copy_cut.h"
#include "link/boot/boot_client.h"
#include "log/j2534_log.h"

namespace {

// Tag of every log line this file writes.
constexpr const char *TAG = "pt_lib";

// A slot is free, reserved while its open runs, open, or closing until its link and log are
// closed; a boot flow's slot is its own from reservation to release, never served to dispatch
// or closed by the host.
enum slot_state_t : uint8_t { SLOT_FREE, SLOT_OPENING, SLOT_OPEN, SLOT_CLOSING, SLOT_BOOT };

// The devhub_ fields mean something only while is_devhub is 1; publish_slot rewrites them each
// time it sets that flag.
struct devices_t {
    std::shared_ptr<J2534_com> com;
    char name[80]; // the address, held from the reservation on so a second open of it is refused
    char link;     // link letter of a direct open ('n', 'b', 'c', ...); 0 for a relayed one
    uint16_t boot_type;
    uint8_t is_devhub;
    char devhub_host[256];
    char devhub_user_info[256];
    char devhub_pin[8];
    uint32_t devhub_sn;
    uint8_t devhub_dev_type;
    slot_state_t state;
};

// Guards every field of every slot; no function here calls into a link while holding it.
std::mutex devices_mutex;
devices_t devices[MAX_DEVICES];

// Dropping com removes only the table's reference; a caller that copied the link out keeps it
// alive. The devhub text fields are left as they were, since is_devhub 0 makes them unread.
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
    // Lowest index wins: with slots 0 and 2 in use and 1 free, this returns 1.
    for (uint32_t i = 0; i < MAX_DEVICES; ++i)
        if (devices[i].state == SLOT_FREE) return static_cast<int>(i);
    return -1;
}

} // namespace

namespace {

// Returns the slot, -1 when all sixteen are taken, or -2 when unique is set and a slot in any
// state but free already holds name; the name check comes first, so a duplicate reads as -2 even
// when the table is full.
int reserve_as(slot_state_t state, const char *name, char link, bool unique,
               std::shared_ptr<J2534_com> &com) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    if (unique)
        for (const devices_t &d : devices)
            if (d.state != SLOT_FREE && strcmp(d.name, name) == 0) return -2;
    int slot = free_slot_locked();
    if (slot < 0) return -1;
    // The link is created under the lock and the same pointer goes to both the slot and the
    // caller.
    com = std::make_shared<J2534_com>();
    devices_t &d = devices[slot];
    d.com = com;
    d.state = state;
    d.link = link;
    snprintf(d.name, sizeof d.name, "%s", name);
    return slot;
}

} // namespace

// Reserved as opening, so get_device_handle and close_device refuse the slot until publish_slot.
int reserve_slot(const char *name, char link, bool unique, std::shared_ptr<J2534_com> &com) {
    return reserve_as(SLOT_OPENING, name, link, unique, com);
}

// A null name keeps the reserved one, and a null relay marks a direct open. The state turns open
// last, inside the lock, so any reader that sees it open also sees the rest.
void publish_slot(int slot, const char *name, const devhub_params_t *relay) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices_t &d = devices[slot];
    if (name) snprintf(d.name, sizeof d.name, "%s", name);
    d.is_devhub = relay ? 1 : 0;
    if (relay) {
        snprintf(d.devhub_host, sizeof d.devhub_host, "%s", relay->host);
        snprintf(d.devhub_user_info, sizeof d.devhub_user_info, "%s", relay->user_info);
        snprintf(d.devhub_pin, sizeof d.devhub_pin, "%s", relay->pin);
        d.devhub_sn = relay->sn;
        d.devhub_dev_type = relay->dev_type;
    }
    d.state = SLOT_OPEN;
}

// Frees the slot whatever its state; both a failed open and the end of close_device come here.
void release_slot(int slot) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    reset_slot(devices[slot]);
}

// No name, no link letter and no uniqueness check, so any number of boot flows can hold slots.
int reserve_boot_slot(std::shared_ptr<J2534_com> &com) {
    return reserve_as(SLOT_BOOT, "", 0, false, com);
}

// The slot stays in the boot state; only its name and boot type change.
void finish_boot_slot(int slot, const char *name, uint16_t boot_type) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices_t &d = devices[slot];
    snprintf(d.name, sizeof d.name, "%s", name);
    d.boot_type = boot_type;
    d.is_devhub = 0;
}

void release_boot_slot(int slot) {
    release_slot(slot);
}

// The slot is emptied only when it is a boot slot and either owner is empty or the slot still
// holds owner. When owner is given but the slot does not match, com stays owner, so owner's boot
// transport is still closed and 0 returned; ERR_INVALID_DEVICE_ID comes only with no owner and no
// matching boot slot.
int32_t boot_close_device(uint32_t device_id, const std::shared_ptr<J2534_com> &owner) {
    std::shared_ptr<J2534_com> com = owner;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        if (device_id < MAX_DEVICES && devices[device_id].state == SLOT_BOOT &&
            (!owner || devices[device_id].com == owner)) {
            com = devices[device_id].com;
            reset_slot(devices[device_id]);
        }
    }
    if (!com) {
        log_line(0, 'E', TAG, "boot_close dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                 static_cast<int>(device_id));
        return ERR_INVALID_DEVICE_ID;
    }
    // Runs after the lock is released, so a slow close blocks no other slot.
    boot_client(*com).close();
    return STATUS_NOERROR;
}

// params is written only when *is_devhub comes back true; com is set on every true return.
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
        // A slot whose open or close is still in progress is not open; a boot flow's is not
        // the host's to close.
        if (d.state == SLOT_BOOT) {
            log_line(0, 'E', TAG, "close dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                     static_cast<int>(dev));
            return ERR_INVALID_DEVICE_ID;
        }
        if (d.state != SLOT_OPEN) {
            log_line(0, 'E', TAG, "close dev_id:%i > ERR_DEVICE_NOT_OPEN\n", static_cast<int>(dev));
            return ERR_INVALID_DEVICE_ID;
        }
        // Copied out so the link stays alive for the close below even after the slot is reset.
        com = d.com;
        d.state = SLOT_CLOSING; // dispatch refuses it; no open takes it yet
    }
    // The slot is freed however the close ends, a host thread cancelled in its wait included.
    struct Release {
        int slot;
        // Declared after com, so it runs on every exit from this point, closing the slot's log
        // before the slot can be reserved again.
        ~Release() {
            log_dev_close(slot);
            release_slot(slot);
        }
    } release{static_cast<int>(dev)};
    // Called outside the lock so calls on other slots go on during a slow close.
    com->dev_close();
    com.reset();
    return STATUS_NOERROR;
}

std::shared_ptr<J2534_com> get_device_handle(uint32_t dev) {
    if (dev >= MAX_DEVICES) return nullptr;
    std::lock_guard<std::mutex> lock(devices_mutex);
    const devices_t &d = devices[dev];
    // Slots opening, closing or held by a boot flow all yield an empty pointer.
    return d.state == SLOT_OPEN ? d.com : nullptr;
}

// Uses the first slot in index order that holds a link, whatever its state, and copies at most 80
// bytes into text.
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
    // Any slot not free counts, so opening, closing and boot slots report their name too.
    bool in_use = d.state != SLOT_FREE;
    if (open) *open = in_use;
    if (name && capacity) copy_cut(name, capacity, in_use ? d.name : "");
    return STATUS_NOERROR;
}

bool get_opened_device_link(uint32_t dev, char *letter, char *address, uint32_t capacity) {
    if (dev >= MAX_DEVICES || !letter || !address || !capacity) return false;
    std::lock_guard<std::mutex> lock(devices_mutex);
    const devices_t &d = devices[dev];
    // Relayed opens leave link at 0 and so return false here.
    if (d.state != SLOT_OPEN || !d.link) return false;
    *letter = d.link;
    copy_cut(address, capacity, d.name);
    return true;
}
