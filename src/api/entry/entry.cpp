/*
 * Implements the library's exported calls. Each one runs inside guarded, which starts the library,
 * opens a LogCall whose lines are written when the call returns, and turns any exception into
 * ERR_FAILED. Device calls go through on_device and channel calls through on_channel; both find
 * the link with with_link, or else log a refusal and return an error. Channel calls pass the lower
 * 16 bits of the identifier to the link. PassThruOpen can build a direct device name from the
 * configuration's current interface when the caller gives none. The logical-channel, queue and
 * select calls only return ERR_NOT_SUPPORTED.
 */
#include "api/entry/entry.h"

#include <cstdio>
#include <cstring>
#include <cxxabi.h>

#include "api/flows/boot_device.h"
#include "api/flows/device_open.h"
#include "api/flows/j2534_scan.h"
#include "api/flows/service_device.h"
#include "api/process_state.h"
#include "api/registry.h"
#include "common/link_kinds.h"
#include "common/version.h"
#include "config/j2534_config.h"
#include "link/last_error.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"
#include "platform/ignition.h"
#include "platform/lib_hooks.h"

namespace {

constexpr const char *TAG = "pt_dll";
constexpr const char *LINK_TAG = "pt_lib"; // the lines of a call refused for want of a link

// No exception crosses the boundary; the call's log lines are written when it returns. A
// thread cancelled or ended by pthread_exit inside a call unwinds through it: every lock, slot
// and socket is released on the way out, and the unwinding goes on into the host.
template <class F> int32_t guarded(F f) {
    // library_start runs before LogCall is built, so the call's lines go to a started log. LogCall
    // is destroyed as f returns or throws, and that writes them.
    try {
        library_start();
        LogCall call;
        return f();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        // Every other exception becomes ERR_FAILED, so nothing is thrown into the host.
        return ERR_FAILED;
    }
}

// Device name from the configuration's current device and interface; false when
// the current interface is a relay, which cannot be opened without its URL.
bool name_from_config(j2534_config_t &cfg, uint32_t number, char *name, size_t size,
                      const char **out) {
    // Returns true and leaves *out unchanged when there is no current device, interface or known
    // link kind, or when the address is empty. The caller's name is then used.
    j2534_device_t *dev = j2534_config_get_current_device(&cfg);
    const j2534_interface_t *itf = dev ? j2534_config_get_current_interface(dev) : nullptr;
    if (!itf) return true;
    const LinkKind *kind = link_kind(itf->type);
    if (!kind) return true;
    // A relay interface is refused only when its ip is set; with an empty ip the call goes on with
    // the caller's name.
    if (!kind->direct) return itf->ip[0] == 0; // the relay
    const char *address = kind->address == LinkKind::ADDRESS_IP     ? itf->ip
                          : kind->address == LinkKind::ADDRESS_NAME ? itf->device_name
                                                                    : nullptr;
    if (address && address[0]) {
        // The number is the value already in *pDeviceID. Number 2, type letter t and address abc
        // give "vk2;tabc", the direct form that parse_device_name reads.
        snprintf(name, size, "vk%u;%c%s", number, itf->type, address);
        *out = name;
    }
    return true;
}

// op on the link of device `dev`; without one, the refusal's line and ERR_INVALID_DEVICE_ID.
template <class Op> int32_t on_device(uint32_t dev, const char *what, Op op) {
    return with_link(dev, op, [&] {
        log_line(0, 'E', LINK_TAG, "%s dev_id:%i > ERR_INVALID_DEVICE_ID\n", what,
                 static_cast<int>(dev));
        return ERR_INVALID_DEVICE_ID;
    });
}

// op on the link of the device in the upper half of channel identifier `chan`; without one, the
// refusal's line (naming the device, or the whole identifier) and ERR_DEVICE_NOT_OPEN.
template <class Op>
int32_t on_channel(uint32_t chan, const char *what, Op op, bool print_whole_id = false) {
    return with_link(chan >> 16, op, [&] {
        uint32_t shown = print_whole_id ? chan : chan >> 16;
        log_line(0, 'E', LINK_TAG, "%s dev_id:%i > ERR_DEVICE_NOT_OPEN\n", what,
                 static_cast<int>(shown));
        return ERR_DEVICE_NOT_OPEN;
    });
}

} // namespace

namespace entry {

int32_t PassThruOpen(char *pName, uint32_t *pDeviceID) {
    return guarded([&]() -> int32_t {
        j2534_config_t cfg;
        // The configuration is loaded on every open. A parse error records a global last error,
        // and its status is returned before any device work.
        if (j2534_config_load(&cfg) != 0) return set_last_error_global("j2534.json parse error");
        init_log_folder();

        const char *name = pName;
        char built[80];
        // The configuration is used only when the caller's name is null, empty or has no ';', and
        // only when pDeviceID is given, since its value becomes the number in the built name.
        if ((!pName || !*pName || !strchr(pName, ';')) && pDeviceID) {
            if (!name_from_config(cfg, *pDeviceID, built, sizeof built, &name)) {
                log_line(
                    0, 'E', TAG,
                    "DevHub interface requires connection URL (user_info unavailable in config)\n");
                return ERR_FAILED;
            }
        }
        // name is the caller's pointer unless name_from_config built one in `built`.
        int32_t status = open_device(name, pDeviceID);
        if (status != STATUS_NOERROR) {
            // A null name is logged as "(null)".
            log_line(0, 'E', TAG, "open err=%d name=%s\n", status, name ? name : "(null)");
            return status;
        }
        // The device's log folder and session start are written only after a successful open.
        char folder[1024];
        get_log_folder(folder, sizeof folder);
        log_dev_open(static_cast<int>(*pDeviceID), folder);
        log_session_start(static_cast<int>(*pDeviceID));
        return STATUS_NOERROR;
    });
}

int32_t PassThruClose(uint32_t DeviceID) {
    return guarded([&]() -> int32_t {
        // The old-log cleanup and hiding the ignition dialog run whatever close_device returned,
        // and its status is returned unchanged.
        int32_t status = close_device(DeviceID);
        char folder[1024];
        get_log_folder(folder, sizeof folder);
        log_cleanup_old_files(folder);
        HideIgnitionDialog();
        return status;
    });
}

int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                        uint32_t *pChannelID) {
    return guarded([&] {
        // Uses with_link directly so the log can tell an identifier at or past MAX_DEVICES from a
        // slot with no link. ERR_INVALID_DEVICE_ID is returned for both.
        return with_link(
            DeviceID,
            [&](J2534_com &com) {
                return com.dev_connect(ProtocolID, Flags, BaudRate, pChannelID);
            },
            [&] {
                const char *why =
                    DeviceID >= MAX_DEVICES ? "ERR_INVALID_DEVICE_ID" : "ERR_DEVICE_NOT_OPEN";
                log_line(0, 'E', LINK_TAG, "conn dev_id:%i > %s\n", static_cast<int>(DeviceID),
                         why);
                return ERR_INVALID_DEVICE_ID;
            });
    });
}

int32_t PassThruDisconnect(uint32_t ChannelID) {
    return guarded([&] {
        // Disconnect is the one channel call whose refusal line shows the whole channel
        // identifier, not just the device half.
        return on_channel(
            ChannelID, "disconn",
            [&](J2534_com &com) { return com.dev_disconnect(ChannelID & 0xFFFF); }, true);
    });
}

int32_t PassThruReadMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) {
    return guarded([&] {
        return on_channel(ChannelID, "rd_msg", [&](J2534_com &com) {
            return com.read_msgs(ChannelID & 0xFFFF, pMsg, pNumMsgs, Timeout);
        });
    });
}

int32_t PassThruWriteMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs,
                          uint32_t Timeout) {
    // Not guarded itself: it wraps the caller's pt_msg_t array in MsgRecords and goes through
    // WriteMsgRecords. Both record layouts share one guarded, logged path.
    return WriteMsgRecords(ChannelID, MsgRecords(pMsg), pNumMsgs, Timeout);
}

int32_t WriteMsgRecords(uint32_t ChannelID, const MsgRecords &msgs, uint32_t *pNumMsgs,
                        uint32_t Timeout) {
    return guarded([&] {
        return on_channel(ChannelID, "wr_msg", [&](J2534_com &com) {
            return com.write_msgs(ChannelID & 0xFFFF, msgs, pNumMsgs, Timeout);
        });
    });
}

int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pMsgID,
                                 uint32_t TimeInterval) {
    return guarded([&] {
        return on_channel(ChannelID, "start_per_msg", [&](J2534_com &com) {
            return com.start_periodic_msg(ChannelID & 0xFFFF, pMsg, pMsgID, TimeInterval);
        });
    });
}

int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    return guarded([&] {
        return on_channel(ChannelID, "stop_per_msg", [&](J2534_com &com) {
            return com.stop_periodic_msg(ChannelID & 0xFFFF, MsgID);
        });
    });
}

int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, pt_msg_t *pMaskMsg,
                               pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                               uint32_t *pFilterID) {
    return guarded([&] {
        return on_channel(ChannelID, "start_flt", [&](J2534_com &com) {
            return com.start_msg_filter(ChannelID & 0xFFFF, FilterType, pMaskMsg, pPatternMsg,
                                        pFlowControlMsg, pFilterID);
        });
    });
}

int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    return guarded([&] {
        return on_channel(ChannelID, "stop_flt", [&](J2534_com &com) {
            return com.stop_msg_filter(ChannelID & 0xFFFF, FilterID);
        });
    });
}

int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    return guarded([&] {
        return on_device(DeviceID, "set_volt", [&](J2534_com &com) {
            return com.set_programming_voltage(PinNumber, Voltage);
        });
    });
}

int32_t PassThruDevHubSelect(uint32_t DeviceID, const char *pUserInfo, const char *pPin,
                             uint32_t SerialNumber, uint8_t DeviceType, char *pRedirectHost) {
    return guarded([&] {
        // The refusal line prints the identifier as unsigned, and the selection is done by
        // devhub_select on the link.
        return with_link(
            DeviceID,
            [&](J2534_com &com) {
                return devhub_select(com, pUserInfo, pPin, SerialNumber, DeviceType, pRedirectHost);
            },
            [&] {
                log_line(0, 'E', LINK_TAG, "devhub_select dev_id:%u > ERR_INVALID_DEVICE_ID\n",
                         DeviceID);
                return ERR_INVALID_DEVICE_ID;
            });
    });
}

int32_t PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion) {
    return guarded([&] {
        return on_device(DeviceID, "rd_ver", [&](J2534_com &com) {
            int32_t status = com.read_version(pFirmwareVersion);
            // The library and API version strings are copied only when the firmware version was
            // read, each with the full size of its array, into non-null buffers.
            if (status == STATUS_NOERROR) {
                if (pDllVersion) memcpy(pDllVersion, dll_ver, sizeof dll_ver);
                if (pApiVersion) memcpy(pApiVersion, api_ver, sizeof api_ver);
            }
            return status;
        });
    });
}

int32_t PassThruGetLastError(char *pErrorDescription) {
    return guarded([&]() -> int32_t {
        // The device's last error is tried first. Otherwise the global message is copied into at
        // most 80 bytes and passed to trim_utf8_tail. A non-null buffer always gets
        // STATUS_NOERROR.
        if (!pErrorDescription) return ERR_NULL_PARAMETER;
        if (get_last_error_device(pErrorDescription) == STATUS_NOERROR) return STATUS_NOERROR;
        copy_last_error_global(pErrorDescription, 80);
        trim_utf8_tail(pErrorDescription);
        return STATUS_NOERROR;
    });
}

int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void *pInput, void *pOutput) {
    return guarded([&] {
        return on_channel(ChannelID, "ioctl", [&](J2534_com &com) {
            return com.ioctl(ChannelID & 0xFFFF, IoctlID, pInput, pOutput);
        });
    });
}

// Not guarded: it returns ERR_NOT_SUPPORTED without starting the library or writing a log line, as
// do the other three unsupported calls below.
int32_t PassThruLogicalConnect(uint32_t, uint32_t, uint32_t, void *, uint32_t *) {
    return ERR_NOT_SUPPORTED;
}

int32_t PassThruScanForDevices(uint32_t *pDeviceCount) {
    // Scanning and enumeration need no open device, so they go straight to their flow functions.
    return guarded([&] { return scan_device(pDeviceCount); });
}

int32_t PassThruGetNextDevice(pt_device_t *psDevice) {
    return guarded([&] { return get_next_device(psDevice); });
}

int32_t PassThruLogicalDisconnect(uint32_t) {
    return ERR_NOT_SUPPORTED;
}

int32_t PassThruQueueMsgs(uint32_t, pt_msg_t *, uint32_t *) {
    return ERR_NOT_SUPPORTED;
}

int32_t PassThruSelect(void *, uint32_t, uint32_t) {
    return ERR_NOT_SUPPORTED;
}

int32_t PassThruQConnect(uint32_t DeviceID, uint8_t *pData, uint32_t DataSize,
                         uint32_t *pChannelID) {
    return guarded([&] {
        return on_device(DeviceID, "qconnect", [&](J2534_com &com) {
            return com.dev_qconnect(pData, DataSize, pChannelID);
        });
    });
}

int32_t PassThruStatus(uint32_t ChannelID, uint16_t *pTp, uint32_t *pMem,
                       uint32_t *pBatteryVoltage) {
    return guarded([&] {
        return on_channel(ChannelID, "status", [&](J2534_com &com) {
            return com.dev_status(ChannelID & 0xFFFF, pTp, pMem, pBatteryVoltage);
        });
    });
}

int32_t PassThruSecAcc(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                       uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout) {
    return guarded([&] {
        return on_channel(ChannelID, "SecAcc", [&](J2534_com &com) {
            return com.secacc(ChannelID & 0xFFFF, pMsg, Arg32, pBytes, NumBytes, Arg1, Arg2,
                              Timeout);
        });
    });
}

int32_t ReadMarks(uint32_t DeviceID, mark_t *pMarks) {
    return guarded([&] {
        return on_device(DeviceID, "rd_mask",
                         [&](J2534_com &com) { return com.read_marks(pMarks); });
    });
}

int32_t LogMsg(uint32_t DeviceID, const char *pText) {
    return guarded([&] {
        // An identifier at or past MAX_DEVICES is written to slot LOG_SLOTS rather than refused,
        // and the call reports success whatever the text.
        int slot = DeviceID < MAX_DEVICES ? static_cast<int>(DeviceID) : LOG_SLOTS;
        log_host_comment(slot, pText);
        return STATUS_NOERROR;
    });
}

int32_t StartBoot(uint32_t DeviceID) {
    // The boot, OTA and configuration calls pass the raw device identifier to their flow
    // functions, without on_device or a refusal line of their own.
    return guarded([&] { return start_boot_device(DeviceID); });
}

int32_t BootAbout(uint32_t *pVersion, uint32_t *pSerialNumber) {
    return guarded([&] { return boot_about_device(pVersion, pSerialNumber); });
}

int32_t BootWriteFlash(char *pImage, boot_progress_cb progress, void *context) {
    return guarded([&] { return boot_write_flash_device(pImage, progress, context); });
}

int32_t OtaUpdate(uint32_t DeviceID, const char *pPath, ota_progress_cb progress, void *context) {
    return guarded([&] { return ota_update_device(DeviceID, pPath, progress, context); });
}

int32_t OtaAbort(uint32_t DeviceID) {
    return guarded([&] { return ota_abort_device(DeviceID); });
}

int32_t ConfigReset(uint32_t DeviceID) {
    return guarded([&] { return config_reset_device(DeviceID); });
}

int32_t ConfigRead(uint32_t DeviceID, char *pBuffer, uint32_t Size) {
    return guarded([&] { return config_read_device(DeviceID, pBuffer, Size); });
}

int32_t ConfigWrite(uint32_t DeviceID, const char *pText) {
    return guarded([&] { return config_write_device(DeviceID, pText); });
}

int32_t ConfigReboot(uint32_t DeviceID) {
    return guarded([&] { return reboot_device(DeviceID); });
}

} // namespace entry
