#include "api/flows/device_open.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "api/device_name.h"
#include "api/flows/boot_target.h"
#include "api/process_state.h"
#include "api/registry.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";
constexpr int DEVHUB_MAX_REDIRECTS = 3;

// The link's failure text becomes the process's, for the host to read after a failed open.
void keep_link_error(J2534_com &com) {
    char text[80];
    com.get_last_error_str(text, sizeof text);
    if (text[0]) set_last_error_global("%s", text);
}

// A slot an open reserved: freed when the open leaves it unpublished, by a failure or by the
// host's thread cancelled in the middle of it.
class Reservation {
  public:
    explicit Reservation(int slot) : slot_(slot) {}
    ~Reservation() {
        if (slot_ >= 0) release_slot(slot_);
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    void publish(const char *name, const devhub_params_t *relay) {
        publish_slot(slot_, name, relay);
        slot_ = -1;
    }

  private:
    int slot_;
};

// Ends a relayed open that got no VCI: the link closed (the slot is freed on the way out).
int32_t devhub_give_up(J2534_com &com, int32_t status) {
    com.dev_close();
    return status;
}

// The TLS link to a relay on the reserved slot. `what` names the connection in the failure
// line: "" for the first relay, "redirect " for the others.
int32_t devhub_connect(J2534_com &com, const char *host, int slot, const char *what) {
    int32_t status = open_tls_link(com, host, DEVHUB_PORT, slot);
    if (status != STATUS_NOERROR) {
        log_line(0, 'E', TAG, "open DevHub %sconnect to %s failed: %d\n", what, host,
                 static_cast<int>(status));
        keep_link_error(com);
    }
    return status;
}

// A DevHub name: TLS to the relay, then the select, following up to three redirects.
int32_t open_devhub(const char *name, uint32_t *pDeviceID) {
    log_line(0, 'I', TAG, "open DevHub mode detected\n");
    devhub_params_t params;
    int32_t status = parse_devhub_string(name, &params);
    if (status != STATUS_NOERROR) return status;

    std::shared_ptr<J2534_com> com;
    int slot = reserve_slot("", 0, false, com);
    if (slot < 0) {
        log_line(0, 'E', TAG, "open DevHub > ERR_EXCEEDED_LIMIT\n");
        return ERR_EXCEEDED_LIMIT;
    }
    Reservation reserved(slot);

    char host[DEVHUB_HOST_SIZE];
    snprintf(host, sizeof host, "%s", params.host);
    status = devhub_connect(*com, host, slot, "");
    if (status != STATUS_NOERROR) return status;
    for (int redirects = 0;;) {
        char redirect[DEVHUB_HOST_SIZE];
        status =
            devhub_select(*com, params.user_info, params.pin, params.sn, params.dev_type, redirect);
        if (status == STATUS_NOERROR) {
            log_line(0, 'I', TAG, "open DevHub device found (sn=%u)\n", params.sn);
            break;
        }
        if (status == DEVHUB_REDIRECT && redirect[0]) {
            log_line(0, 'I', TAG, "open DevHub redirect to %s\n", redirect);
            com->dev_close();
            snprintf(host, sizeof host, "%s", redirect);
            status = devhub_connect(*com, host, slot, "redirect ");
            if (status != STATUS_NOERROR) return status;
            if (++redirects == DEVHUB_MAX_REDIRECTS)
                return devhub_give_up(*com, set_last_error_global("DevHub too many redirects"));
            continue;
        }
        if (status == ERR_OPEN_FAILED) {
            log_line(0, 'W', TAG, "open DevHub device in boot (sn=%u) \u2014 latch boot target\n",
                     params.sn);
            latch_boot_target(host, params.user_info, params.pin, params.sn, params.dev_type);
            return devhub_give_up(*com, status);
        }
        log_line(0, 'E', TAG, "open DevHub select failed: 0x%02X\n", static_cast<unsigned>(status));
        return devhub_give_up(*com, status);
    }

    // The slot keeps the relay it ended on, for the boot flows.
    char slot_name[32];
    snprintf(slot_name, sizeof slot_name, "devhub_%u", params.sn);
    snprintf(params.host, sizeof params.host, "%s", host);
    reserved.publish(slot_name, &params);
    *pDeviceID = static_cast<uint32_t>(slot);
    log_line(0, 'I', TAG, "open DevHub success: device_id=%u, sn=%u\n", static_cast<unsigned>(slot),
             params.sn);
    return STATUS_NOERROR;
}

} // namespace

int32_t open_device(const char *name, uint32_t *pDeviceID) {
    if (!pDeviceID || !name || !*name) {
        log_line(0, 'E', TAG, "open > ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }

    if (strstr(name, ";h:")) return open_devhub(name, pDeviceID);

    uint8_t type = 0;
    char address[DEVICE_ADDRESS_MAX + 1];
    int32_t parsed = parse_device_name(name, &type, address);
    if (parsed != STATUS_NOERROR) return parsed;
    log_line(0, 'I', TAG, "open param: %s, type:%i\n", address, type);

    std::shared_ptr<J2534_com> com;
    int slot = reserve_slot(address, strchr(name, ';')[1], true, com);
    if (slot == -2) {
        log_line(0, 'E', TAG, "open name:%s > ERR_DEVICE_IN_USE\n", name);
        return ERR_DEVICE_IN_USE;
    }
    if (slot < 0) {
        log_line(0, 'E', TAG, "open > ERR_EXCEEDED_LIMIT\n");
        return ERR_EXCEEDED_LIMIT;
    }

    Reservation reserved(slot);
    int32_t status = com->dev_open(type, address, slot);
    if (status != STATUS_NOERROR) {
        keep_link_error(*com);
        return status;
    }
    *pDeviceID = static_cast<uint32_t>(slot);
    reserved.publish(nullptr, nullptr);
    return STATUS_NOERROR;
}
