/* Public interface of the j2534vk pass-thru library (J2534-1 v04.04).
 *
 * ABI: every J2534 integer is uint32_t on every platform, so pt_msg_t is
 * 4152 bytes, the same layout as on 32- and 64-bit Windows. Hosts that
 * declare these fields `unsigned long` on 64-bit Linux or macOS are not
 * compatible with this library. */
#ifndef J2534VK_H
#define J2534VK_H

#include <stddef.h>
#include <stdint.h>

#include "j2534vk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* J2534 message; arrays of it have a stride of 4152 bytes. */
typedef struct {
    /* Each J2534 integer field is a 4-byte uint32_t, so the six header fields take 24 bytes. */
    uint32_t ProtocolID;
    uint32_t RxStatus;
    uint32_t TxFlags;
    uint32_t Timestamp;
    /* DataSize counts the bytes of Data that hold the message. */
    uint32_t DataSize;
    uint32_t ExtraDataIndex;
    /* 24 header bytes plus 4128 data bytes give the 4152-byte record that the assert below checks. */
    uint8_t Data[PT_MSG_DATA_SIZE];
} pt_msg_t;

/* A parameter and value pair of two uint32_t fields, 8 bytes in all. */
typedef struct {
    uint32_t Parameter;
    uint32_t Value;
} SCONFIG;

/* NumOfParams is the length of the SCONFIG array at ConfigPtr; the pointer starts at offset 4 on
   32-bit builds and at offset 8 on 64-bit builds, after padding. */
typedef struct {
    uint32_t NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

/* NumOfBytes is the length of the buffer at BytePtr. */
typedef struct {
    uint32_t NumOfBytes;
    uint8_t *BytePtr;
} SBYTE_ARRAY;

/* Like SCONFIG with a third uint32_t field, Supported, giving 12 bytes. */
typedef struct {
    uint32_t Parameter;
    uint32_t Value;
    uint32_t Supported;
} SPARAM;

typedef struct {
    uint32_t NumOfParams;
    SPARAM *ParamPtr;
} SPARAM_LIST;

/* Device record of the device scan (v05.00 layout, 104 bytes). */
typedef struct {
    /* The 80 name bytes come first, so DeviceAvailable sits at offset 80 and the six uint32_t
       fields bring the total to 104. */
    char DeviceName[80];
    uint32_t DeviceAvailable;
    uint32_t DeviceDLLFWStatus;
    uint32_t DeviceConnectMedia;
    uint32_t DeviceConnectSpeed;
    uint32_t DeviceSignalQuality;
    uint32_t DeviceSignalStrength;
} pt_device_t;

/* The standard's names of the two records. */
typedef pt_msg_t PASSTHRU_MSG;
typedef pt_device_t SDEVICE;

/* Marks record filled by ReadMarks; opaque to the library. */
typedef struct {
    /* A fixed 1024-byte block whose contents are not read by the library. */
    uint8_t data[1024];
} mark_t;

/* Progress of BootWriteFlash as a percentage, passed back along with the caller's context pointer. */
typedef void (*boot_progress_cb)(uint8_t percent, void *context);
/* Progress of OtaUpdate as a done and total pair, passed back with the caller's context pointer. */
typedef void (*ota_progress_cb)(uint32_t done, uint32_t total, void *context);

J2534VK_STATIC_ASSERT(sizeof(pt_msg_t) == 4152, "pt_msg_t is 4152 bytes");
/* Four uint32_t fields before DataSize put it at 4 × 4 = 16, ExtraDataIndex at 20 and Data at 24. */
J2534VK_STATIC_ASSERT(offsetof(pt_msg_t, DataSize) == 16, "pt_msg_t.DataSize offset");
J2534VK_STATIC_ASSERT(offsetof(pt_msg_t, ExtraDataIndex) == 20, "pt_msg_t.ExtraDataIndex offset");
J2534VK_STATIC_ASSERT(offsetof(pt_msg_t, Data) == 24, "pt_msg_t.Data offset");
J2534VK_STATIC_ASSERT(sizeof(SCONFIG) == 8, "SCONFIG is 8 bytes");
J2534VK_STATIC_ASSERT(sizeof(SPARAM) == 12, "SPARAM is 12 bytes");
/* A uint32_t followed by a pointer is padded to the pointer's alignment, so the pointer sits at 4
   on 32-bit builds and at 8 on 64-bit builds; each list and byte-array record is checked this way. */
J2534VK_STATIC_ASSERT(offsetof(SBYTE_ARRAY, BytePtr) == sizeof(void *),
                      "SBYTE_ARRAY.BytePtr offset");
J2534VK_STATIC_ASSERT(offsetof(SCONFIG_LIST, ConfigPtr) == sizeof(void *),
                      "SCONFIG_LIST.ConfigPtr offset");
J2534VK_STATIC_ASSERT(offsetof(SPARAM_LIST, ParamPtr) == sizeof(void *),
                      "SPARAM_LIST.ParamPtr offset");
/* 80 name bytes plus 6 × 4 bytes give 104 bytes. */
J2534VK_STATIC_ASSERT(sizeof(pt_device_t) == 104, "pt_device_t is 104 bytes");
J2534VK_STATIC_ASSERT(offsetof(pt_device_t, DeviceAvailable) == 80,
                      "pt_device_t.DeviceAvailable offset");
/* The record must stay exactly 1024 bytes so a host's buffer fits it. */
J2534VK_STATIC_ASSERT(sizeof(mark_t) == 1024, "mark_t is 1024 bytes");

/* J2534VK_NO_PROTOTYPES leaves the function declarations out, for a host that loads the
 * library by path and declares pointers of its own. */
#ifndef J2534VK_NO_PROTOTYPES
J2534VK_API int32_t PassThruOpen(char *pName, uint32_t *pDeviceID);
/* Each entry point returns one of the status codes in j2534vk_common.h as an int32_t. */
J2534VK_API int32_t PassThruClose(uint32_t DeviceID);
J2534VK_API int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                    uint32_t BaudRate, uint32_t *pChannelID);
J2534VK_API int32_t PassThruDisconnect(uint32_t ChannelID);
/* pNumMsgs carries in the number of records at pMsg, and the call writes back how many were read. */
J2534VK_API int32_t PassThruReadMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs,
                                     uint32_t Timeout);
/* pNumMsgs carries in the number of records at pMsg, and the call writes back how many were sent. */
J2534VK_API int32_t PassThruWriteMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs,
                                      uint32_t Timeout);
J2534VK_API int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pMsgID,
                                             uint32_t TimeInterval);
J2534VK_API int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
J2534VK_API int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                           pt_msg_t *pMaskMsg, pt_msg_t *pPatternMsg,
                                           pt_msg_t *pFlowControlMsg, uint32_t *pFilterID);
J2534VK_API int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
J2534VK_API int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                  uint32_t Voltage);
J2534VK_API int32_t PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion,
                                        char *pDllVersion, char *pApiVersion);
J2534VK_API int32_t PassThruGetLastError(char *pErrorDescription);
J2534VK_API int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void *pInput,
                                  void *pOutput);
J2534VK_API int32_t PassThruLogicalConnect(uint32_t PhysicalChannelID, uint32_t ProtocolID,
                                           uint32_t Flags, void *pChannelDescriptor,
                                           uint32_t *pChannelID);
J2534VK_API int32_t PassThruScanForDevices(uint32_t *pDeviceCount);
J2534VK_API int32_t PassThruGetNextDevice(pt_device_t *psDevice);
J2534VK_API int32_t PassThruLogicalDisconnect(uint32_t ChannelID);
J2534VK_API int32_t PassThruQueueMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs);
J2534VK_API int32_t PassThruSelect(void *ChannelSetPtr, uint32_t SelectType, uint32_t Timeout);
J2534VK_API int32_t PassThruQConnect(uint32_t DeviceID, uint8_t *pData, uint32_t DataSize,
                                     uint32_t *pChannelID);
J2534VK_API int32_t PassThruStatus(uint32_t ChannelID, uint16_t *pTp, uint32_t *pMem,
                                   uint32_t *pBatteryVoltage);
J2534VK_API int32_t PassThruSecAcc(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t Arg32,
                                   const uint8_t *pBytes, uint8_t NumBytes, uint8_t Arg1,
                                   uint8_t Arg2, uint32_t Timeout);
J2534VK_API int32_t PassThruDevHubSelect(uint32_t DeviceID, const char *pUserInfo, const char *pPin,
                                         uint32_t SerialNumber, uint8_t DevType,
                                         char *pRedirectHost);
/* The entry points from here on take the DeviceID that PassThruOpen gave back. */
J2534VK_API int32_t StartBoot(uint32_t DeviceID);
J2534VK_API int32_t BootAbout(uint32_t *pVersion, uint32_t *pSerialNumber);
J2534VK_API int32_t BootWriteFlash(char *pImage, boot_progress_cb progress, void *context);
J2534VK_API int32_t ReadMarks(uint32_t DeviceID, mark_t *pMarks);
J2534VK_API int32_t LogMsg(uint32_t DeviceID, const char *pText);
J2534VK_API int32_t OtaUpdate(uint32_t DeviceID, const char *pPath, ota_progress_cb progress,
                              void *context);
J2534VK_API int32_t OtaAbort(uint32_t DeviceID);
J2534VK_API int32_t ConfigReset(uint32_t DeviceID);
/* Size is the capacity of pBuffer in bytes. */
J2534VK_API int32_t ConfigRead(uint32_t DeviceID, char *pBuffer, uint32_t Size);
J2534VK_API int32_t ConfigWrite(uint32_t DeviceID, const char *pText);
J2534VK_API int32_t ConfigReboot(uint32_t DeviceID);
#endif /* J2534VK_NO_PROTOTYPES */

#ifdef __cplusplus
}
#endif

#endif /* J2534VK_H */
