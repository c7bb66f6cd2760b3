// The library's calls, one per exported function, on the 32-bit records of j2534vk.h: what
// every front end (the exports of j2534_dll.cpp, the unsigned-long ones of lp64/) calls. Each
// runs guarded: no exception leaves it, and the call's log lines are written when it returns.
// A front end that defines exports of another ABI defines J2534VK_NO_PROTOTYPES.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

// How many records of a caller's array a call reads at most: a front end translates no more.
#include "link/payload_limits.h"

#include "common/msg_records.h"

namespace entry {

int32_t PassThruOpen(char *pName, uint32_t *pDeviceID);
int32_t PassThruClose(uint32_t DeviceID);
int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                        uint32_t *pChannelID);
int32_t PassThruDisconnect(uint32_t ChannelID);
int32_t PassThruReadMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
int32_t PassThruWriteMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
// The same for records of another layout, read in place (common/msg_records.h).
int32_t WriteMsgRecords(uint32_t ChannelID, const MsgRecords &msgs, uint32_t *pNumMsgs,
                        uint32_t Timeout);
int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pMsgID,
                                 uint32_t TimeInterval);
int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, pt_msg_t *pMaskMsg,
                               pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                               uint32_t *pFilterID);
int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage);
int32_t PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion);
int32_t PassThruGetLastError(char *pErrorDescription);
int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void *pInput, void *pOutput);
int32_t PassThruLogicalConnect(uint32_t PhysicalChannelID, uint32_t ProtocolID, uint32_t Flags,
                               void *pChannelDescriptor, uint32_t *pChannelID);
int32_t PassThruScanForDevices(uint32_t *pDeviceCount);
int32_t PassThruGetNextDevice(pt_device_t *psDevice);
int32_t PassThruLogicalDisconnect(uint32_t ChannelID);
int32_t PassThruQueueMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs);
int32_t PassThruSelect(void *ChannelSetPtr, uint32_t SelectType, uint32_t Timeout);
int32_t PassThruQConnect(uint32_t DeviceID, uint8_t *pData, uint32_t DataSize,
                         uint32_t *pChannelID);
int32_t PassThruStatus(uint32_t ChannelID, uint16_t *pTp, uint32_t *pMem,
                       uint32_t *pBatteryVoltage);
int32_t PassThruSecAcc(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                       uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout);
int32_t PassThruDevHubSelect(uint32_t DeviceID, const char *pUserInfo, const char *pPin,
                             uint32_t SerialNumber, uint8_t DevType, char *pRedirectHost);
int32_t StartBoot(uint32_t DeviceID);
int32_t BootAbout(uint32_t *pVersion, uint32_t *pSerialNumber);
int32_t BootWriteFlash(char *pImage, boot_progress_cb progress, void *context);
int32_t ReadMarks(uint32_t DeviceID, mark_t *pMarks);
int32_t LogMsg(uint32_t DeviceID, const char *pText);
int32_t OtaUpdate(uint32_t DeviceID, const char *pPath, ota_progress_cb progress, void *context);
int32_t OtaAbort(uint32_t DeviceID);
int32_t ConfigReset(uint32_t DeviceID);
int32_t ConfigRead(uint32_t DeviceID, char *pBuffer, uint32_t Size);
int32_t ConfigWrite(uint32_t DeviceID, const char *pText);
int32_t ConfigReboot(uint32_t DeviceID);

} // namespace entry
