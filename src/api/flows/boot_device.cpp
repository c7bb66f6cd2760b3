#include "api/flows/boot_device.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "api/flows/boot_target.h"
#include "api/process_state.h"
#include "api/registry.h"
#include "config/j2534_config.h"
#include "link/boot/boot_client.h"
#include "link/boot/boot_packet.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";
constexpr size_t LINK_TEXT_MAX = 80;

const char *select_name(int32_t result) {
    return result == 0 ? "app" : result == ERR_OPEN_FAILED ? "in-boot" : "error";
}

// A boot slot reserved for a connect; given back on every way out (a failure, an exception, a
// cancelled thread's unwinding) unless the connect hands it on.
struct SlotHold {
    std::shared_ptr<J2534_com> com;
    int slot = reserve_boot_slot(com);

    SlotHold() = default;
    SlotHold(const SlotHold &) = delete;
    SlotHold &operator=(const SlotHold &) = delete;
    ~SlotHold() {
        if (slot < 0) return;
        boot_client(*com).close();
        release_boot_slot(slot);
    }
};

// A flow's boot link: its registry slot, boot type and link object, and the target it was
// made for. The slot and the boot transport are released when the flow's link goes, however
// the flow ends, unless a caller took the slot over.
struct BootLink {
    uint32_t id = 0;
    uint16_t type = 0;
    std::shared_ptr<J2534_com> com;
    boot_target_t target{};

    BootLink() = default;
    BootLink(const BootLink &) = delete;
    BootLink &operator=(const BootLink &) = delete;
    ~BootLink() {
        if (com) boot_close_device(id, com);
    }
};

// The connected link goes into the slot under its name, and into `link`.
void link_ready(BootLink &link, SlotHold &hold, const char *name, uint16_t type) {
    finish_boot_slot(hold.slot, name, type);
    link.id = static_cast<uint32_t>(hold.slot);
    link.type = type;
    link.com = std::move(hold.com);
    hold.slot = -1;
}

int32_t connect_relay(const boot_target_t &target, BootLink &link) {
    uint16_t type = static_cast<uint16_t>(BOOT_TYPE_BASE + target.type);
    if (!boot_type_is_tcp(type))
        return set_last_error_global("boot_connect(relay): unsupported boot type 0x%04X", type);
    SlotHold hold;
    if (hold.slot < 0) return ERR_EXCEEDED_LIMIT;
    J2534_com *com = hold.com.get();
    log_line(0, 'I', TAG, "boot_connect(relay): host=%s, sn=%u, boot_type=0x%04X\n", target.host,
             target.sn, type);
    int32_t result = open_tls_link(*com, target.host, DEVHUB_PORT, hold.slot);
    if (result != STATUS_NOERROR) {
        log_line(0, 'E', TAG, "boot_connect(relay): open_tls failed: %d\n", result);
        return result;
    }
    char redirect[DEVHUB_HOST_SIZE] = "";
    result = devhub_select(*com, target.user_info, target.pin, target.sn, target.type, redirect);
    log_line(0, 'I', TAG, "boot_connect(relay): select ret=0x%02X (%s)\n",
             static_cast<unsigned>(result), select_name(result));
    if (result != STATUS_NOERROR && result != ERR_OPEN_FAILED) {
        log_line(0, 'E', TAG, "boot_connect(relay): select failed: 0x%02X\n",
                 static_cast<unsigned>(result));
        com->dev_close();
        return result;
    }
    boot_client(*com).set_type(type, true);
    char name[32];
    snprintf(name, sizeof name, "bootdh_%u", target.sn);
    link_ready(link, hold, name, type);
    log_line(0, 'I', TAG, "boot_connect(relay): ready dev_id=%u sn=%u\n", link.id, target.sn);
    return STATUS_NOERROR;
}

int32_t connect_configured(BootLink &link) {
    std::unique_ptr<j2534_config_t> cfg(new (std::nothrow) j2534_config_t);
    if (!cfg || j2534_config_load(cfg.get()) != 0)
        return set_last_error_global("boot_connect: failed to load j2534.json");
    const char *sn = j2534_config_get_current_sn(cfg.get());
    if (!sn || !*sn) return set_last_error_global("boot_connect: no current device SN in config");
    uint16_t type = j2534_config_get_boot_type(sn);
    if (type == 0) {
        log_line(0, 'E', TAG, "boot_connect: unknown device type for SN '%s'\n", sn);
        return BOOT_ERR_TYPE;
    }
    const char *ip = j2534_config_get_current_ip(cfg.get());
    if (!ip || !*ip)
        return set_last_error_global("boot_connect: no IP address for current device (SN=%s)", sn);
    log_line(0, 'I', TAG, "boot_connect: SN=%s, boot_type=0x%04X, IP=%s\n", sn, type, ip);

    SlotHold hold;
    if (hold.slot < 0) {
        log_line(0, 'E', TAG, "boot_connect: no free device slots\n");
        return ERR_EXCEEDED_LIMIT;
    }
    int32_t result = boot_client(*hold.com).connect(type, ip);
    if (result != 0) {
        log_line(0, 'E', TAG, "boot_connect: connection to %s failed: %d\n", ip, result);
        char text[LINK_TEXT_MAX];
        hold.com->get_last_error_str(text, sizeof text);
        if (text[0]) set_last_error_global("%s", text);
        return result;
    }
    char name[80];
    snprintf(name, sizeof name, "boot:%s", ip);
    link_ready(link, hold, name, type);
    log_line(0, 'I', TAG, "boot_connect: connected to %s (SN=%s), dev_id=%u, boot_type=0x%04X\n",
             ip, sn, link.id, type);
    return STATUS_NOERROR;
}

// A boot link to `target` (the relay latched, or the configuration when not valid).
int32_t connect_target(const boot_target_t &target, BootLink &link) {
    return target.valid ? connect_relay(target, link) : connect_configured(link);
}

// A boot link for `who`, to the target copied now.
int32_t open_boot_link(const char *who, BootLink &link) {
    link.target = copy_boot_target();
    int32_t result = connect_target(link.target, link);
    if (result != STATUS_NOERROR) {
        log_line(0, 'E', TAG, "%s: boot_connect_device failed: %d\n", who, result);
        return result;
    }
    log_line(0, 'I', TAG, "%s: connected, device_id=%u, boot_type=0x%04X\n", who, link.id,
             link.type);
    return STATUS_NOERROR;
}

// Runs `work` on a new boot link for `who`; the link is released however `work` ends.
template <class Work> int32_t with_boot_link(const char *who, Work work) {
    BootLink link;
    int32_t result = open_boot_link(who, link);
    if (result != STATUS_NOERROR) return result;
    return work(*link.com, link.target);
}

// Logs a failed step of a boot flow and returns its result.
int32_t step_failed(const char *who, const char *step, int32_t result) {
    log_line(0, 'E', TAG, "%s: %s failed: %d\n", who, step, result);
    return result;
}

} // namespace

int32_t boot_connect_device_internal(uint32_t *device_id, uint16_t *boot_type) {
    if (!device_id) {
        log_line(0, 'E', TAG, "boot_connect: NULL device_id\n");
        return ERR_NULL_PARAMETER;
    }
    BootLink link;
    int32_t result = connect_target(copy_boot_target(), link);
    if (result != STATUS_NOERROR) return result;
    *device_id = link.id;
    if (boot_type) *boot_type = link.type;
    link.com.reset(); // the caller's now, until its boot_close_device
    return STATUS_NOERROR;
}

int32_t boot_open_device(uint32_t device_id, uint16_t type, const char *host) {
    std::shared_ptr<J2534_com> com = get_device_handle(device_id);
    if (!com) {
        log_line(0, 'E', TAG, "boot_open dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                 static_cast<int>(device_id));
        return ERR_INVALID_DEVICE_ID;
    }
    return boot_client(*com).open(type, host);
}

int32_t start_boot_device(uint32_t device_id) {
    std::shared_ptr<J2534_com> com;
    devhub_params_t relay{};
    bool is_devhub = false;
    if (!device_relay_params(device_id, com, &relay, &is_devhub)) {
        log_line(0, 'E', TAG, "start_boot dev_id:%i > ERR_INVALID_DEVICE_ID\n",
                 static_cast<int>(device_id));
        return ERR_INVALID_DEVICE_ID;
    }
    uint16_t type = 0;
    if (is_devhub) {
        latch_boot_target(relay.host, relay.user_info, relay.pin, relay.sn, relay.dev_type);
        type = static_cast<uint16_t>(BOOT_TYPE_BASE + relay.dev_type);
    } else {
        clear_boot_target();
        std::unique_ptr<j2534_config_t> cfg(new (std::nothrow) j2534_config_t);
        const char *sn = nullptr;
        if (cfg && j2534_config_load(cfg.get()) == 0) sn = j2534_config_get_current_sn(cfg.get());
        type = sn ? j2534_config_get_boot_type(sn) : 0;
    }
    log_line(0, 'I', TAG, "start_boot dev_id:%i > boot_type: 0x%04X, devhub=%d\n",
             static_cast<int>(device_id), type, is_devhub ? 1 : 0);
    if (type == BOOT_TYPE_TCP5 || type == BOOT_TYPE_NONE6) {
        log_line(0, 'I', TAG, "start_boot dev_id:%i > Tiro device, StartBoot not needed\n",
                 static_cast<int>(device_id));
        return STATUS_NOERROR;
    }
    start_boot(*com);
    return STATUS_NOERROR;
}

int32_t boot_about_device(uint32_t *version, uint32_t *sn) {
    if (!version || !sn) {
        log_line(0, 'E', TAG, "boot_about: NULL parameter\n");
        return ERR_NULL_PARAMETER;
    }
    const char *who = "boot_about";
    return with_boot_link(who, [&](J2534_com &com, const boot_target_t &) {
        uint32_t v = 0, s = 0;
        int32_t result = boot_client(com).about(&v);
        if (result != 0) return step_failed(who, "boot_about", result);
        result = boot_client(com).get_sn(&s);
        if (result != 0) return step_failed(who, "boot_get_sn", result);
        log_line(0, 'I', TAG, "boot_about: ver=%u, sn=%u\n", v, s);
        *version = v;
        *sn = s;
        return int32_t{STATUS_NOERROR};
    });
}

int32_t boot_write_flash_device(const char *image, boot_progress_cb progress, void *context) {
    if (!image) {
        log_line(0, 'E', TAG, "boot_write_flash: NULL buf_data\n");
        return ERR_NULL_PARAMETER;
    }
    const char *who = "boot_write_flash";
    return with_boot_link(who, [&](J2534_com &com, const boot_target_t &target) {
        // The guard compares with the target this link was made for, not the latch as it is now.
        if (target.valid) {
            uint32_t sn = 0;
            int32_t result = boot_client(com).get_sn(&sn);
            if (result != 0) return step_failed(who, "boot_get_sn", result);
            if (sn != 0 && sn != target.sn) {
                log_line(0, 'E', TAG,
                         "boot_write_flash: SN mismatch \u2014 expected %u, got %u; abort\n",
                         target.sn, sn);
                return set_last_error_global("boot_write_flash: SN mismatch (expected %u, got %u)",
                                             target.sn, sn);
            }
            log_line(0, 'I', TAG, "boot_write_flash: SN verified (%u)\n", sn);
        }
        int32_t result = boot_client(com).write_flash(reinterpret_cast<const uint8_t *>(image),
                                                      progress, context);
        if (result != 0) return step_failed(who, "boot_write_flash", result);
        log_line(0, 'I', TAG, "boot_write_flash: completed successfully\n");
        return int32_t{STATUS_NOERROR};
    });
}
