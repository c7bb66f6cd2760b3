// Dispatch of the exported calls to the link of the device (or of the channel's device).
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

#include "common/msg_records.h"

// Opens a channel on device dev. A missing link returns ERR_INVALID_DEVICE_ID, whatever the cause.
int32_t connect_device(uint32_t dev, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                       uint32_t *pChannelID);
// Device-level: dev is the device identifier, and pData and DataSize go to the link as given.
int32_t qconnect_device(uint32_t dev, uint8_t *pData, uint32_t DataSize, uint32_t *pChannelID);
// chan has the device in its upper 16 bits and the link's channel number in its lower 16 bits; the
// same holds for each call below that takes chan.
int32_t disconnect_device(uint32_t chan);
int32_t read_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
int32_t write_msgs_device(uint32_t chan, const MsgRecords &msgs, uint32_t *pNumMsgs,
                          uint32_t Timeout);
int32_t start_periodic_msg_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pMsgID,
                                  uint32_t TimeInterval);
int32_t stop_periodic_msg_device(uint32_t chan, uint32_t MsgID);
int32_t start_msg_filter_device(uint32_t chan, uint32_t FilterType, pt_msg_t *pMaskMsg,
                                pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                                uint32_t *pFilterID);
int32_t stop_msg_filter_device(uint32_t chan, uint32_t FilterID);
// Device-level calls take dev as the device identifier itself, and a missing link gives
// ERR_INVALID_DEVICE_ID.
int32_t set_programming_voltage_device(uint32_t dev, uint32_t PinNumber, uint32_t Voltage);
// On success, also copies the library and API version strings into the non-null buffers.
int32_t read_version_device(uint32_t dev, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion);
int32_t read_marks_device(uint32_t dev, mark_t *pMarks);
int32_t status_device(uint32_t chan, uint16_t *pTp, uint32_t *pMem, uint32_t *pBatteryVoltage);
int32_t ioctl_device(uint32_t chan, uint32_t IoctlID, void *pInput, void *pOutput);
// Calls devhub_select on the link of device dev.
int32_t devhub_select_device(uint32_t dev, const char *user_info, const char *pin, uint32_t sn,
                             uint8_t type, char *redirect_host);
int32_t secacc_device(uint32_t chan, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                      uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout);
