// Device registry: the 16 slots of open devices, each holding one reference to a link.
#pragma once

#include <cstdint>
#include <memory>

#include "api/device_name.h"
#include "link/j2534_com.h"

constexpr uint32_t MAX_DEVICES = 16;

// A new link in the lowest free slot, reserved under `name` (cut to 79 characters) with link
// letter `link`; -1 when all are in use. With `unique`, -2 when a slot in use has that name.
int reserve_slot(const char *name, char link, bool unique, std::shared_ptr<J2534_com> &com);
// The reserved slot is open: a direct link, or, when relay is given, one through that relay.
void publish_slot(int slot, const char *name, const devhub_params_t *relay);
// Frees a reserved slot.
void release_slot(int slot);

// Closes the link, then the slot's log file, and only then frees the slot.
int32_t close_device(uint32_t dev);
// The slot's link, empty for an identifier of 16 or more or a slot that is not open.
std::shared_ptr<J2534_com> get_device_handle(uint32_t dev);
// op(J2534_com &) on the link of open device `dev`, or refused() when there is none (a boot
// flow's slot is not open). The link's reference is taken under the lock, which is let go before
// op runs, so a close on another thread cannot free the link under it.
template <class Op, class Refused> int32_t with_link(uint32_t dev, Op &&op, Refused &&refused) {
    std::shared_ptr<J2534_com> com = get_device_handle(dev);
    return com ? op(*com) : refused();
}
int32_t get_last_error_device(char *text);
int32_t get_opened_device_info(uint32_t dev, char *name, uint32_t capacity, bool *open);
// Link letter and address (cut to capacity - 1) of an open slot; false for an identifier of 16
// or more, a slot that is not open, or one opened through a relay.
bool get_opened_device_link(uint32_t dev, char *letter, char *address, uint32_t capacity);
// The relay parameters of an open device: false when the identifier names no open device;
// *is_devhub tells whether params was filled.
bool device_relay_params(uint32_t dev, std::shared_ptr<J2534_com> &com, devhub_params_t *params,
                         bool *is_devhub);

// Boot links: a new link in the lowest free slot (-1 when none is free), its name and boot type
// once it is connected, and its release. A boot slot is never served to dispatch nor closed by
// close_device: only its flow uses it.
int reserve_boot_slot(std::shared_ptr<J2534_com> &com);
void finish_boot_slot(int slot, const char *name, uint16_t boot_type);
void release_boot_slot(int slot);
// Empties a boot slot, then closes the boot transport of its link: 0, or ERR_INVALID_DEVICE_ID.
// With `owner`, the slot is emptied only while it still holds that link, and owner's boot
// transport is closed either way.
int32_t boot_close_device(uint32_t device_id,
                          const std::shared_ptr<J2534_com> &owner = std::shared_ptr<J2534_com>());
