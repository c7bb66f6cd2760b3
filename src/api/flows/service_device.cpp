// Dispatch of the service operations to the links of open devices.
#include "api/flows/service_device.h"

#include <memory>

#include "api/registry.h"
#include "link/service/device_config.h"
#include "link/service/ota.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";

// The link of an open device, or empty after the "<what>: device_id N invalid" line.
std::shared_ptr<J2534_com> open_link(uint32_t device_id, const char *what) {
    // get_device_handle returns a link only for a slot in the open state, so slots still opening
    // or already closing count as not connected.
    std::shared_ptr<J2534_com> com = get_device_handle(device_id);
    if (!com) log_line(0, 'E', TAG, "%s: device_id %u invalid or not connected\n", what, device_id);
    return com;
}

// Reset and restart: success, a lost link included, closes the device.
template <class Op> int32_t restart_device(uint32_t device_id, const char *what, Op op) {
    std::shared_ptr<J2534_com> com = open_link(device_id, what);
    if (!com) return ERR_DEVICE_NOT_CONNECTED;
    int32_t status = op(*com);
    if (status != STATUS_NOERROR) return status;
    log_line(0, 'I', TAG, "%s: SUCCESS - device will reboot\n", what);
    // This function's reference to the link is dropped before close_device closes the link and
    // frees the slot.
    com.reset();
    close_device(device_id);
    return STATUS_NOERROR;
}

} // namespace

int32_t ota_update_device(uint32_t device_id, const char *path, ota_progress_cb progress,
                          void *context) {
    std::shared_ptr<J2534_com> com = open_link(device_id, "ota_update");
    // The OTA entry points report a missing device as OTA_ERR_DEVICE; the configuration ones use
    // ERR_DEVICE_NOT_CONNECTED.
    if (!com) return OTA_ERR_DEVICE;
    int32_t result = ota_stream_file(*com, "ota_update:", path, progress, context);
    if (result != 0) return result;
    log_line(0, 'I', TAG, "ota_update: SUCCESS - device will reboot\n");
    com.reset();
    close_device(device_id);
    return 0;
}

// Sends the abort whether or not an update is running and returns the link's status; the answer's
// contents are discarded.
int32_t ota_abort_device(uint32_t device_id) {
    std::shared_ptr<J2534_com> com = open_link(device_id, "ota_abort");
    if (!com) return OTA_ERR_DEVICE;
    ota_abort_response_t answer{};
    return ota_abort(*com, &answer);
}

int32_t config_read_device(uint32_t device_id, char *buffer, uint32_t size) {
    std::shared_ptr<J2534_com> com = open_link(device_id, "config_read");
    return com ? config_read(*com, buffer, size) : ERR_DEVICE_NOT_CONNECTED;
}

int32_t config_write_device(uint32_t device_id, const char *text) {
    std::shared_ptr<J2534_com> com = open_link(device_id, "config_write");
    return com ? config_write(*com, text) : ERR_DEVICE_NOT_CONNECTED;
}

int32_t config_reset_device(uint32_t device_id) {
    // A nonzero result from config_reset leaves the device open; only success closes it.
    return restart_device(device_id, "config_reset",
                          [](J2534_com &com) { return config_reset(com); });
}

int32_t reboot_device(uint32_t device_id) {
    return restart_device(device_id, "reboot", [](J2534_com &com) { return reboot(com); });
}
