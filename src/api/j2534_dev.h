// Device registry: the 16 slots of open devices and the dispatch of calls to their links.
#pragma once

#include <cstdint>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "link/j2534_com.h"

constexpr uint32_t MAX_DEVICES = 16;

// A slot is free, reserved while its open runs, open, or closing until its link and log are closed.
enum slot_state_t : uint8_t { SLOT_FREE, SLOT_OPENING, SLOT_OPEN, SLOT_CLOSING };

struct devices_t {
    std::shared_ptr<J2534_com> com;
    char name[80]; // the address, held from the reservation on so a second open of it is refused
    char link;     // link letter of a direct open ('n', 'b', 'c', ...); 0 for a relayed one
    uint16_t boot_type;
    uint8_t is_devhub;
    char devhub_host[256];
    char devhub_user_info[256];
    char devhub_pin[8];
    uint32_t devhub_sn;
    uint8_t devhub_dev_type;
    slot_state_t state;
};

struct devhub_params_t {
    char host[256];
    char user_info[256];
    char pin[8];
    uint8_t dev_type;
    uint32_t sn;
};

int32_t open_device(const char *name, uint32_t *pDeviceID);
// Closes the link, then the slot's log file, and only then frees the slot.
int32_t close_device(uint32_t dev);
// The slot's link, empty for an identifier of 16 or more or a slot that is not open.
std::shared_ptr<J2534_com> get_device_handle(uint32_t dev);
int32_t get_last_error_device(char *text);
int32_t get_opened_device_info(uint32_t dev, char *name, uint32_t capacity, bool *open);
// Link letter and address (cut to capacity - 1) of an open slot; false for an identifier of 16
// or more, a slot that is not open, or one opened through a relay.
bool get_opened_device_link(uint32_t dev, char *letter, char *address, uint32_t capacity);
int32_t parse_devhub_string(const char *name, devhub_params_t *params);
// Direct form "<prefix>;<letter><address>": link type and address (80 characters).
int32_t parse_device_name(const char *name, uint8_t *type, char *address);

// Dispatch operations of the exports.
int32_t connect_device(uint32_t dev, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                       uint32_t *pChannelID);
int32_t qconnect_device(uint32_t dev, uint8_t *pData, uint32_t DataSize, uint32_t *pChannelID);
int32_t disconnect_device(uint32_t chan);
int32_t read_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
int32_t write_msgs_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
int32_t start_periodic_msg_device(uint32_t chan, pt_msg_t *pMsg, uint32_t *pMsgID,
                                  uint32_t TimeInterval);
int32_t stop_periodic_msg_device(uint32_t chan, uint32_t MsgID);
int32_t start_msg_filter_device(uint32_t chan, uint32_t FilterType, pt_msg_t *pMaskMsg,
                                pt_msg_t *pPatternMsg, pt_msg_t *pFlowControlMsg,
                                uint32_t *pFilterID);
int32_t stop_msg_filter_device(uint32_t chan, uint32_t FilterID);
int32_t set_programming_voltage_device(uint32_t dev, uint32_t PinNumber, uint32_t Voltage);
int32_t read_version_device(uint32_t dev, char *pFirmwareVersion, char *pDllVersion,
                            char *pApiVersion);
int32_t read_marks_device(uint32_t dev, mark_t *pMarks);
int32_t status_device(uint32_t chan, uint16_t *pTp, uint32_t *pMem, uint32_t *pBatteryVoltage);
int32_t ioctl_device(uint32_t chan, uint32_t IoctlID, void *pInput, void *pOutput);
int32_t devhub_select_device(uint32_t dev, const char *user_info, const char *pin, uint32_t sn,
                             uint8_t type, char *redirect_host);
int32_t secacc_device(uint32_t chan, pt_msg_t *pMsg, uint32_t Arg32, const uint8_t *pBytes,
                      uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2, uint32_t Timeout);

// Boot links: a new link in the lowest free slot (-1 when none is free), its name and boot type
// once it is connected, and its release.
int reserve_boot_slot(std::shared_ptr<J2534_com> &com);
void finish_boot_slot(int slot, const char *name, uint16_t boot_type);
void release_boot_slot(int slot);
// Empties the slot, then closes the boot transport of its link: 0, or ERR_INVALID_DEVICE_ID.
int32_t boot_close_device(uint32_t device_id);
// The relay parameters of an open device: false when the identifier names no open device;
// *is_devhub tells whether params was filled.
bool device_relay_params(uint32_t dev, std::shared_ptr<J2534_com> &com, devhub_params_t *params,
                         bool *is_devhub);
