/* Public interface of libj2534vk_v04_04_lp64.so, the j2534vk library for hosts that declare
 * every J2534 integer `unsigned long` on 64-bit Linux (LP64): pt_msg_t is 4176 bytes with its
 * data at offset 48, SCONFIG is 16 bytes, and every integer output is written as 8 bytes.
 * The names are those of j2534vk.h; a host includes one of the two headers and loads the
 * matching library. Values that do not fit 32 bits are refused, never cut. */
#ifndef J2534VK_LP64_H
#define J2534VK_LP64_H

#include <stddef.h>
#include <stdint.h>

#include "j2534vk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* J2534 message; arrays of it have a stride of 4176 bytes. */
typedef struct {
    /* Each field is an 8-byte unsigned long, so the six header fields take 48 bytes and Data
       starts at 48; adding 4128 data bytes gives 4176. */
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp;
    /* Four 8-byte fields before DataSize put it at offset 32. */
    unsigned long DataSize;
    unsigned long ExtraDataIndex;
    uint8_t Data[PT_MSG_DATA_SIZE];
} pt_msg_t;

/* Two 8-byte fields make 16 bytes, against 8 in j2534vk.h. */
typedef struct {
    unsigned long Parameter;
    unsigned long Value;
} SCONFIG;

/* The 8-byte count is followed directly by the pointer at offset 8, with no padding, for 16 bytes
   in all; the byte-array and SPARAM lists have the same layout. */
typedef struct {
    unsigned long NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

typedef struct {
    unsigned long NumOfBytes;
    uint8_t *BytePtr;
} SBYTE_ARRAY;

/* Three 8-byte fields make 24 bytes. */
typedef struct {
    unsigned long Parameter;
    unsigned long Value;
    unsigned long Supported;
} SPARAM;

typedef struct {
    unsigned long NumOfParams;
    SPARAM *ParamPtr;
} SPARAM_LIST;

/* 80 name bytes plus 6 × 8 bytes give 128; 80 is already a multiple of 8, so DeviceAvailable needs
   no padding. */
typedef struct {
    char DeviceName[80];
    unsigned long DeviceAvailable;
    unsigned long DeviceDLLFWStatus;
    unsigned long DeviceConnectMedia;
    unsigned long DeviceConnectSpeed;
    unsigned long DeviceSignalQuality;
    unsigned long DeviceSignalStrength;
} pt_device_t;

/* The standard's names of the two records. */
typedef pt_msg_t PASSTHRU_MSG;
typedef pt_device_t SDEVICE;

/* The same 1024-byte block as in the uint32_t ABI. */
typedef struct {
    uint8_t data[1024];
} mark_t;

typedef void (*boot_progress_cb)(uint8_t percent, void *context);
/* done and total are unsigned long here, matching the width of the other integers in this ABI. */
typedef void (*ota_progress_cb)(unsigned long done, unsigned long total, void *context);

/* The build stops where unsigned long is not 8 bytes, as on 64-bit Windows, so this header
   compiles only under LP64. */
J2534VK_STATIC_ASSERT(sizeof(unsigned long) == 8, "this ABI is the LP64 one");
J2534VK_STATIC_ASSERT(sizeof(pt_msg_t) == 4176, "pt_msg_t is 4176 bytes");
J2534VK_STATIC_ASSERT(offsetof(pt_msg_t, DataSize) == 32, "pt_msg_t.DataSize offset");
J2534VK_STATIC_ASSERT(offsetof(pt_msg_t, Data) == 48, "pt_msg_t.Data offset");
J2534VK_STATIC_ASSERT(sizeof(SCONFIG) == 16, "SCONFIG is 16 bytes");
J2534VK_STATIC_ASSERT(sizeof(SPARAM) == 24, "SPARAM is 24 bytes");
J2534VK_STATIC_ASSERT(sizeof(SCONFIG_LIST) == 16 && offsetof(SCONFIG_LIST, ConfigPtr) == 8,
                      "SCONFIG_LIST layout");
J2534VK_STATIC_ASSERT(sizeof(SBYTE_ARRAY) == 16 && offsetof(SBYTE_ARRAY, BytePtr) == 8,
                      "SBYTE_ARRAY layout");
J2534VK_STATIC_ASSERT(sizeof(SPARAM_LIST) == 16 && offsetof(SPARAM_LIST, ParamPtr) == 8,
                      "SPARAM_LIST layout");
J2534VK_STATIC_ASSERT(sizeof(pt_device_t) == 128, "pt_device_t is 128 bytes");

/* Unlike j2534vk.h, these prototypes are always declared. Each returns a long that holds the same
   status codes as the uint32_t ABI. */
J2534VK_API long PassThruOpen(char *pName, unsigned long *pDeviceID);
J2534VK_API long PassThruClose(unsigned long DeviceID);
J2534VK_API long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                 unsigned long Flags, unsigned long BaudRate,
                                 unsigned long *pChannelID);
J2534VK_API long PassThruDisconnect(unsigned long ChannelID);
J2534VK_API long PassThruReadMsgs(unsigned long ChannelID, pt_msg_t *pMsg, unsigned long *pNumMsgs,
                                  unsigned long Timeout);
J2534VK_API long PassThruWriteMsgs(unsigned long ChannelID, pt_msg_t *pMsg, unsigned long *pNumMsgs,
                                   unsigned long Timeout);
J2534VK_API long PassThruStartPeriodicMsg(unsigned long ChannelID, pt_msg_t *pMsg,
                                          unsigned long *pMsgID, unsigned long TimeInterval);
J2534VK_API long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
J2534VK_API long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                        pt_msg_t *pMaskMsg, pt_msg_t *pPatternMsg,
                                        pt_msg_t *pFlowControlMsg, unsigned long *pFilterID);
J2534VK_API long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
J2534VK_API long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                               unsigned long Voltage);
J2534VK_API long PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion,
                                     char *pDllVersion, char *pApiVersion);
J2534VK_API long PassThruGetLastError(char *pErrorDescription);
J2534VK_API long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput,
                               void *pOutput);
J2534VK_API long PassThruLogicalConnect(unsigned long PhysicalChannelID, unsigned long ProtocolID,
                                        unsigned long Flags, void *pChannelDescriptor,
                                        unsigned long *pChannelID);
J2534VK_API long PassThruScanForDevices(unsigned long *pDeviceCount);
J2534VK_API long PassThruGetNextDevice(pt_device_t *psDevice);
J2534VK_API long PassThruLogicalDisconnect(unsigned long ChannelID);
J2534VK_API long PassThruQueueMsgs(unsigned long ChannelID, pt_msg_t *pMsg,
                                   unsigned long *pNumMsgs);
J2534VK_API long PassThruSelect(void *ChannelSetPtr, unsigned long SelectType,
                                unsigned long Timeout);
J2534VK_API long PassThruQConnect(unsigned long DeviceID, uint8_t *pData, unsigned long DataSize,
                                  unsigned long *pChannelID);
/* pTp stays a 2-byte uint16_t, as in the uint32_t ABI; only the unsigned long outputs widen. */
J2534VK_API long PassThruStatus(unsigned long ChannelID, uint16_t *pTp, unsigned long *pMem,
                                unsigned long *pBatteryVoltage);
/* NumBytes, Arg1 and Arg2 stay one byte each in both ABIs. */
J2534VK_API long PassThruSecAcc(unsigned long ChannelID, pt_msg_t *pMsg, unsigned long Arg32,
                                const uint8_t *pBytes, uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2,
                                unsigned long Timeout);
/* DevType stays a single byte, as in j2534vk.h. */
J2534VK_API long PassThruDevHubSelect(unsigned long DeviceID, const char *pUserInfo,
                                      const char *pPin, unsigned long SerialNumber, uint8_t DevType,
                                      char *pRedirectHost);
J2534VK_API long StartBoot(unsigned long DeviceID);
J2534VK_API long BootAbout(unsigned long *pVersion, unsigned long *pSerialNumber);
J2534VK_API long BootWriteFlash(char *pImage, boot_progress_cb progress, void *context);
J2534VK_API long ReadMarks(unsigned long DeviceID, mark_t *pMarks);
J2534VK_API long LogMsg(unsigned long DeviceID, const char *pText);
J2534VK_API long OtaUpdate(unsigned long DeviceID, const char *pPath, ota_progress_cb progress,
                           void *context);
J2534VK_API long OtaAbort(unsigned long DeviceID);
J2534VK_API long ConfigReset(unsigned long DeviceID);
/* Size is the capacity of pBuffer, taken as an unsigned long. */
J2534VK_API long ConfigRead(unsigned long DeviceID, char *pBuffer, unsigned long Size);
J2534VK_API long ConfigWrite(unsigned long DeviceID, const char *pText);
J2534VK_API long ConfigReboot(unsigned long DeviceID);

#ifdef __cplusplus
}
#endif

#endif /* J2534VK_LP64_H */
