// The records of hosts whose J2534 integers are unsigned long (j2534vk_lp64.h), under names of
// their own so that they sit beside the library's 32-bit records; layout_check.cpp holds them
// to that header.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk_common.h>

namespace lp64 {

struct host_msg_t {
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp;
    unsigned long DataSize;
    unsigned long ExtraDataIndex;
    uint8_t Data[PT_MSG_DATA_SIZE];
};

struct host_sconfig_t {
    unsigned long Parameter;
    unsigned long Value;
};

struct host_sconfig_list_t {
    unsigned long NumOfParams;
    host_sconfig_t *ConfigPtr;
};

struct host_sbyte_array_t {
    unsigned long NumOfBytes;
    uint8_t *BytePtr;
};

struct host_sparam_t {
    unsigned long Parameter;
    unsigned long Value;
    unsigned long Supported;
};

struct host_sparam_list_t {
    unsigned long NumOfParams;
    host_sparam_t *ParamPtr;
};

struct host_device_t {
    char DeviceName[80];
    unsigned long DeviceAvailable;
    unsigned long DeviceDLLFWStatus;
    unsigned long DeviceConnectMedia;
    unsigned long DeviceConnectSpeed;
    unsigned long DeviceSignalQuality;
    unsigned long DeviceSignalStrength;
};

typedef void (*host_ota_progress_cb)(unsigned long done, unsigned long total, void *context);

} // namespace lp64
