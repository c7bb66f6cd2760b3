/*
 * Routes each device call to the J2534_com link that the registry holds for a device. Device calls
 * use their identifier as it is. Channel calls take the device from the upper 16 bits of the
 * channel identifier and give the link the lower 16 bits as its channel number. A missing link
 * logs a line naming the call and returns an error status. Holding the shared_ptr keeps the link
 * object alive until op returns.
 */
#include "api/dispatch.h"

#include <cstring>
#include <memory>

#include "api/registry.h"
#include "common/version.h"
#include "link/service/devhub.h"
#include "log/j2534_log.h"

namespace {

constexpr const char *TAG = "pt_lib";

// Runs op on the link of device `dev`; a missing link writes the dispatch line.
template <class Op> int32_t with_device(uint32_t dev, const char *what, Op op) {
    // Device-level refusal: the log names the call and the identifier, and the status is
    // ERR_INVALID_DEVICE_ID.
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
    // Example: channel 0x00020005 is looked up on device 2, and each op below passes channel 5 to
    // the link.
    std::shared_ptr<J2534_com> com = get_device_handle(chan >> 16);
    if (!com) {
        // The refusal line shows the device number by default; with print_whole_id (only
        // disconnect_device sets it) it shows the whole channel identifier, 131077 for the example
        // above.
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
        // The log tells an identifier at or past MAX_DEVICES from one with no open link, but the
        // caller gets ERR_INVALID_DEVICE_ID either way, not ERR_DEVICE_NOT_OPEN as the channel
        // calls return.
        const char *why = dev >= MAX_DEVICES ? "ERR_INVALID_DEVICE_ID" : "ERR_DEVICE_NOT_OPEN";
        log_line(0, 'E', TAG, "conn dev_id:%i > %s\n", static_cast<int>(dev), why);
        return ERR_INVALID_DEVICE_ID;
    }
    // Connect takes a device identifier, not a channel, so it does not split the value; the link
    // writes the new channel identifier.
    return com->dev_connect(ProtocolID, Flags, BaudRate, pChannelID);
}

int32_t qconnect_device(uint32_t dev, uint8_t *pData, uint32_t DataSize, uint32_t *pChannelID) {
    return with_device(dev, "qconnect", [&](J2534_com &com) {
        return com.dev_qconnect(pData, DataSize, pChannelID);
    });
}

int32_t disconnect_device(uint32_t chan) {
    // Only the lower 16 bits reach the link; the device half was used to find it.
    return with_channel(
        chan, "disconn", [&](J2534_com &com) { return com.dev_disconnect(chan & 0xFFFF); }, true);
}

int32_t read_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) {
    return with_channel(chan, "rd_msg", [&](J2534_com &com) {
        return com.read_msgs(chan & 0xFFFF, pMsg, pNumMsgs, Timeout);
    });
}

int32_t write_msgs_device(uint32_t chan, const MsgRecords &msgs, uint32_t *pNumMsgs,
                          uint32_t Timeout) {
    return with_channel(chan, "wr_msg", [&](J2534_com &com) {
        return com.write_msgs(chan & 0xFFFF, msgs, pNumMsgs, Timeout);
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
        // The library and API versions are filled only after the firmware version was read. Each
        // is copied with the full size of its array, so a caller's buffer must hold that many
        // bytes; a null pointer is skipped.
        int32_t status = com.read_version(pFirmwareVersion);
        if (status == STATUS_NOERROR) {
            if (pDllVersion) memcpy(pDllVersion, dll_ver, sizeof dll_ver);
            if (pApiVersion) memcpy(pApiVersion, api_ver, sizeof api_ver);
        }
        return status;
    });
}

int32_t read_marks_device(uint32_t dev, mark_t *pMarks) {
    // The refusal line for this call reads "rd_mask".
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
    // Looked up directly rather than through with_device, so the refusal line prints the
    // identifier as unsigned. The selection itself is done by devhub_select on the link.
    std::shared_ptr<J2534_com> com = get_device_handle(dev);
    if (!com) {
        log_line(0, 'E', TAG, "devhub_select dev_id:%u > ERR_INVALID_DEVICE_ID\n", dev);
        return ERR_INVALID_DEVICE_ID;
    }
    return devhub_select(*com, user_info, pin, sn, type, redirect_host);
}

int32_t secacc_device(uint32_t chan, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                      uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout) {
    // All eight arguments after the channel pass to the link unchanged; only the channel
    // identifier is split.
    return with_channel(chan, "SecAcc", [&](J2534_com &com) {
        return com.secacc(chan & 0xFFFF, pMsg, Arg32, pBytes, NumBytes, Arg1, Arg2, Timeout);
    });
}
