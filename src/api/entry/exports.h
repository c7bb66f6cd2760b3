// The one list of exported functions. From it follow entry.h's declarations, the plain exports
// (j2534_dll.cpp), the declarations and pass-through exports of the unsigned-long library
// (lp64/), and, through exports.cmake, the Windows .def with its ordinals and the ELF and
// Mach-O symbol lists.
//
// A row: X(name, Windows ordinal, unsigned-long form, (parameters), (arguments)). The
// parameters name the integer, message, device and progress types of an ABI `A`:
//   A::u32 (uint32_t, or unsigned long), A::msg (pt_msg_t), A::device (pt_device_t),
//   A::ota_cb (ota_progress_cb).
// The unsigned-long form: OWN, a body of its own in lp64/ (it narrows or translates);
// PASS, the same arguments passed on; DEVICE, the one DeviceID narrowed, then passed on.
// Ordinals 25-29, 34-39, 41-49 and from 56 on stay unassigned. exports.cmake reads the rows
// by their first two fields: keep each row's "X(name, ordinal," on one line.
#pragma once

// clang-format off
#define J2534VK_EXPORTS(X, A)                                                                   \
    X(PassThruOpen, 1, OWN, (char *pName, A::u32 *pDeviceID), (pName, pDeviceID))              \
    X(PassThruClose, 2, DEVICE, (A::u32 DeviceID), (DeviceID))                                  \
    X(PassThruConnect, 3, OWN,                                                                  \
      (A::u32 DeviceID, A::u32 ProtocolID, A::u32 Flags, A::u32 BaudRate, A::u32 *pChannelID),  \
      (DeviceID, ProtocolID, Flags, BaudRate, pChannelID))                                      \
    X(PassThruDisconnect, 4, OWN, (A::u32 ChannelID), (ChannelID))                              \
    X(PassThruReadMsgs, 5, OWN,                                                                 \
      (A::u32 ChannelID, A::msg *pMsg, A::u32 *pNumMsgs, A::u32 Timeout),                       \
      (ChannelID, pMsg, pNumMsgs, Timeout))                                                     \
    X(PassThruWriteMsgs, 6, OWN,                                                                \
      (A::u32 ChannelID, A::msg *pMsg, A::u32 *pNumMsgs, A::u32 Timeout),                       \
      (ChannelID, pMsg, pNumMsgs, Timeout))                                                     \
    X(PassThruStartPeriodicMsg, 7, OWN,                                                         \
      (A::u32 ChannelID, A::msg *pMsg, A::u32 *pMsgID, A::u32 TimeInterval),                    \
      (ChannelID, pMsg, pMsgID, TimeInterval))                                                  \
    X(PassThruStopPeriodicMsg, 8, OWN, (A::u32 ChannelID, A::u32 MsgID), (ChannelID, MsgID))    \
    X(PassThruStartMsgFilter, 9, OWN,                                                           \
      (A::u32 ChannelID, A::u32 FilterType, A::msg *pMaskMsg, A::msg *pPatternMsg,              \
       A::msg *pFlowControlMsg, A::u32 *pFilterID),                                             \
      (ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID))               \
    X(PassThruStopMsgFilter, 10, OWN, (A::u32 ChannelID, A::u32 FilterID),                      \
      (ChannelID, FilterID))                                                                    \
    X(PassThruSetProgrammingVoltage, 11, OWN,                                                   \
      (A::u32 DeviceID, A::u32 PinNumber, A::u32 Voltage), (DeviceID, PinNumber, Voltage))      \
    X(PassThruReadVersion, 12, OWN,                                                             \
      (A::u32 DeviceID, char *pFirmwareVersion, char *pDllVersion, char *pApiVersion),          \
      (DeviceID, pFirmwareVersion, pDllVersion, pApiVersion))                                   \
    X(PassThruGetLastError, 13, PASS, (char *pErrorDescription), (pErrorDescription))           \
    X(PassThruIoctl, 14, OWN, (A::u32 ChannelID, A::u32 IoctlID, void *pInput, void *pOutput),  \
      (ChannelID, IoctlID, pInput, pOutput))                                                    \
    X(PassThruLogicalConnect, 15, OWN,                                                          \
      (A::u32 PhysicalChannelID, A::u32 ProtocolID, A::u32 Flags, void *pChannelDescriptor,     \
       A::u32 *pChannelID),                                                                     \
      (PhysicalChannelID, ProtocolID, Flags, pChannelDescriptor, pChannelID))                   \
    X(PassThruScanForDevices, 16, OWN, (A::u32 *pDeviceCount), (pDeviceCount))                  \
    X(PassThruGetNextDevice, 17, OWN, (A::device *psDevice), (psDevice))                        \
    X(PassThruLogicalDisconnect, 18, OWN, (A::u32 ChannelID), (ChannelID))                      \
    X(PassThruQueueMsgs, 19, OWN, (A::u32 ChannelID, A::msg *pMsg, A::u32 *pNumMsgs),           \
      (ChannelID, pMsg, pNumMsgs))                                                              \
    X(PassThruSelect, 20, OWN, (void *ChannelSetPtr, A::u32 SelectType, A::u32 Timeout),        \
      (ChannelSetPtr, SelectType, Timeout))                                                     \
    X(PassThruQConnect, 21, OWN,                                                                \
      (A::u32 DeviceID, uint8_t *pData, A::u32 DataSize, A::u32 *pChannelID),                   \
      (DeviceID, pData, DataSize, pChannelID))                                                  \
    X(PassThruStatus, 22, OWN,                                                                  \
      (A::u32 ChannelID, uint16_t *pTp, A::u32 *pMem, A::u32 *pBatteryVoltage),                 \
      (ChannelID, pTp, pMem, pBatteryVoltage))                                                  \
    X(PassThruSecAcc, 23, OWN,                                                                  \
      (A::u32 ChannelID, A::msg *pMsg, A::u32 Arg32, const uint8_t *pBytes, uint8_t NumBytes,   \
       uint8_t Arg1, uint8_t Arg2, A::u32 Timeout),                                             \
      (ChannelID, pMsg, Arg32, pBytes, NumBytes, Arg1, Arg2, Timeout))                          \
    X(PassThruDevHubSelect, 24, OWN,                                                            \
      (A::u32 DeviceID, const char *pUserInfo, const char *pPin, A::u32 SerialNumber,           \
       uint8_t DevType, char *pRedirectHost),                                                   \
      (DeviceID, pUserInfo, pPin, SerialNumber, DevType, pRedirectHost))                        \
    X(StartBoot, 30, DEVICE, (A::u32 DeviceID), (DeviceID))                                     \
    X(BootAbout, 31, OWN, (A::u32 *pVersion, A::u32 *pSerialNumber), (pVersion, pSerialNumber)) \
    X(BootWriteFlash, 32, PASS, (char *pImage, boot_progress_cb progress, void *context),       \
      (pImage, progress, context))                                                              \
    X(ReadMarks, 33, OWN, (A::u32 DeviceID, mark_t *pMarks), (DeviceID, pMarks))                \
    X(LogMsg, 40, OWN, (A::u32 DeviceID, const char *pText), (DeviceID, pText))                 \
    X(OtaUpdate, 50, OWN,                                                                       \
      (A::u32 DeviceID, const char *pPath, A::ota_cb progress, void *context),                  \
      (DeviceID, pPath, progress, context))                                                     \
    X(OtaAbort, 51, DEVICE, (A::u32 DeviceID), (DeviceID))                                      \
    X(ConfigReset, 52, DEVICE, (A::u32 DeviceID), (DeviceID))                                   \
    X(ConfigRead, 53, OWN, (A::u32 DeviceID, char *pBuffer, A::u32 Size),                       \
      (DeviceID, pBuffer, Size))                                                                \
    X(ConfigWrite, 54, OWN, (A::u32 DeviceID, const char *pText), (DeviceID, pText))            \
    X(ConfigReboot, 55, DEVICE, (A::u32 DeviceID), (DeviceID))
// clang-format on
