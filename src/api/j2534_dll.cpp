// The exported functions: each is its call of entry.h.
#include <j2534vk/j2534vk.h>

#include "api/entry.h"

extern "C" {

// Each export passes its arguments unchanged to the function of the same name in entry and returns
// that function's status code, with no work of its own; extern "C" keeps the exported names
// unmangled.
int32_t PassThruOpen(char *pName, uint32_t *pDeviceID) {
    return entry::PassThruOpen(pName, pDeviceID);
}

int32_t PassThruClose(uint32_t DeviceID) {
    return entry::PassThruClose(DeviceID);
}

int32_t PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                        uint32_t *pChannelID) {
    return entry::PassThruConnect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID);
}

// The channel exports take the ChannelID that a connect wrote, not a DeviceID; this layer does not
// tell the two apart.
int32_t PassThruDisconnect(uint32_t ChannelID) {
    return entry::PassThruDisconnect(ChannelID);
}

int32_t PassThruReadMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) {
    return entry::PassThruReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
}

int32_t PassThruWriteMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs,
                          uint32_t Timeout) {
    return entry::PassThruWriteMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
}

int32_t PassThruStartPeriodicMsg(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pMsgID,
                                 uint32_t TimeInterval) {
    return entry::PassThruStartPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval);
}

int32_t PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
    return entry::PassThruStopPeriodicMsg(ChannelID, MsgID);
}

int32_t PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, pt_msg_t *pMaskMsg,
                               pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                               uint32_t *pFilterID) {
    return entry::PassThruStartMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg,
                                         pFlowControlMsg, pFilterID);
}

int32_t PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
    return entry::PassThruStopMsgFilter(ChannelID, FilterID);
}

int32_t PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage) {
    return entry::PassThruSetProgrammingVoltage(DeviceID, PinNumber, Voltage);
}

int32_t PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion) {
    return entry::PassThruReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
}

// Takes no identifier; the caller's buffer goes through as given.
int32_t PassThruGetLastError(char *pErrorDescription) {
    return entry::PassThruGetLastError(pErrorDescription);
}

int32_t PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void *pInput, void *pOutput) {
    return entry::PassThruIoctl(ChannelID, IoctlID, pInput, pOutput);
}

// Takes a physical channel identifier and an untyped descriptor pointer, both forwarded without
// inspection.
int32_t PassThruLogicalConnect(uint32_t PhysicalChannelID, uint32_t ProtocolID, uint32_t Flags,
                               void *pChannelDescriptor, uint32_t *pChannelID) {
    return entry::PassThruLogicalConnect(PhysicalChannelID, ProtocolID, Flags, pChannelDescriptor,
                                         pChannelID);
}

// Scanning and fetching the next device take no identifier of an open device.
int32_t PassThruScanForDevices(uint32_t *pDeviceCount) {
    return entry::PassThruScanForDevices(pDeviceCount);
}

int32_t PassThruGetNextDevice(pt_device_t *psDevice) {
    return entry::PassThruGetNextDevice(psDevice);
}

int32_t PassThruLogicalDisconnect(uint32_t ChannelID) {
    return entry::PassThruLogicalDisconnect(ChannelID);
}

// Unlike PassThruWriteMsgs, this takes no Timeout.
int32_t PassThruQueueMsgs(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t *pNumMsgs) {
    return entry::PassThruQueueMsgs(ChannelID, pMsg, pNumMsgs);
}

int32_t PassThruSelect(void *ChannelSetPtr, uint32_t SelectType, uint32_t Timeout) {
    return entry::PassThruSelect(ChannelSetPtr, SelectType, Timeout);
}

// The raw data and its size go through together, so DataSize must describe pData.
int32_t PassThruQConnect(uint32_t DeviceID, uint8_t *pData, uint32_t DataSize,
                         uint32_t *pChannelID) {
    return entry::PassThruQConnect(DeviceID, pData, DataSize, pChannelID);
}

int32_t PassThruStatus(uint32_t ChannelID, uint16_t *pTp, uint32_t *pMem,
                       uint32_t *pBatteryVoltage) {
    return entry::PassThruStatus(ChannelID, pTp, pMem, pBatteryVoltage);
}

int32_t PassThruSecAcc(uint32_t ChannelID, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                       uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout) {
    return entry::PassThruSecAcc(ChannelID, pMsg, Arg32, pBytes, NumBytes, Arg1, Arg2, Timeout);
}

int32_t PassThruDevHubSelect(uint32_t DeviceID, const char *pUserInfo, const char *pPin,
                             uint32_t SerialNumber, uint8_t DevType, char *pRedirectHost) {
    return entry::PassThruDevHubSelect(DeviceID, pUserInfo, pPin, SerialNumber, DevType,
                                       pRedirectHost);
}

// Of the boot exports only StartBoot takes a DeviceID; BootAbout and BootWriteFlash take none.
int32_t StartBoot(uint32_t DeviceID) {
    return entry::StartBoot(DeviceID);
}

int32_t BootAbout(uint32_t *pVersion, uint32_t *pSerialNumber) {
    return entry::BootAbout(pVersion, pSerialNumber);
}

// The progress callback and its context pointer go through as a pair, unchanged.
int32_t BootWriteFlash(char *pImage, boot_progress_cb progress, void *context) {
    return entry::BootWriteFlash(pImage, progress, context);
}

int32_t ReadMarks(uint32_t DeviceID, mark_t *pMarks) {
    return entry::ReadMarks(DeviceID, pMarks);
}

int32_t LogMsg(uint32_t DeviceID, const char *pText) {
    return entry::LogMsg(DeviceID, pText);
}

// As with BootWriteFlash, the callback and its context are passed on together.
int32_t OtaUpdate(uint32_t DeviceID, const char *pPath, ota_progress_cb progress, void *context) {
    return entry::OtaUpdate(DeviceID, pPath, progress, context);
}

int32_t OtaAbort(uint32_t DeviceID) {
    return entry::OtaAbort(DeviceID);
}

// Each configuration export takes the DeviceID of the device it acts on.
int32_t ConfigReset(uint32_t DeviceID) {
    return entry::ConfigReset(DeviceID);
}

int32_t ConfigRead(uint32_t DeviceID, char *pBuffer, uint32_t Size) {
    return entry::ConfigRead(DeviceID, pBuffer, Size);
}

int32_t ConfigWrite(uint32_t DeviceID, const char *pText) {
    return entry::ConfigWrite(DeviceID, pText);
}

int32_t ConfigReboot(uint32_t DeviceID) {
    return entry::ConfigReboot(DeviceID);
}

} // extern "C"
