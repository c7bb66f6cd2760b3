// The exported functions of the unsigned-long ABI: each narrows its arguments, makes its call
// of api/entry/entry.h with 32-bit records and widens what comes back.
#include "lp64/lp64_abi.h"

#include <cstddef>
#include <memory>
#include <new>

using namespace lp64;

namespace {

// A read asking for more is cut to this many: a host passing 5000 gets at most 1024 messages and
// the count the core reports.
constexpr uint32_t MAX_READ_BATCH = 1024; // messages fetched for one call at most

// Refusal statuses by what the value names.
constexpr long BAD_DEVICE = ERR_INVALID_DEVICE_ID;
// Statuses for an identifier wider than 32 bits, which cannot name any device or channel of the
// core.
constexpr long BAD_CHANNEL = ERR_INVALID_CHANNEL_ID;

// The calling thread's translated messages for a write, kept at their largest size so a host's
// steady traffic allocates nothing; nullptr when memory runs out.
pt_msg_t *message_array(uint32_t n) {
    // Grows only: calls for 3, then 10, then 5 messages allocate 3, then 10, and the third reuses
    // the 10.
    thread_local std::unique_ptr<pt_msg_t[]> array;
    thread_local uint32_t size = 0;
    if (n > size) {
        array.reset(new (std::nothrow) pt_msg_t[n]);
        // After a failed allocation the size is 0, so the next call tries to allocate again
        // instead of returning a null array as if it had room.
        size = array ? n : 0;
    }
    return array.get();
}

// A call that takes only a device identifier.
long device_call(unsigned long device_id, long (*f)(uint32_t)) {
    // Every export taking only a device identifier is generated by the DEVICE row macro through
    // this function.
    Refusal r;
    uint32_t device = r.narrow(device_id, "DeviceID", BAD_DEVICE);
    return r.refused() ? r.status() : f(device);
}

// A call on a channel and one of its periodic messages or filters.
long channel_item_call(unsigned long channel_id, unsigned long item_id, const char *what,
                       long refusal, long (*f)(uint32_t, uint32_t)) {
    // Both values are narrowed before checking; the Refusal keeps the first refusal, so a bad
    // ChannelID is reported even when the item is also bad.
    Refusal r;
    uint32_t channel = r.narrow(channel_id, "ChannelID", BAD_CHANNEL);
    uint32_t item = r.narrow(item_id, what, refusal);
    return r.refused() ? r.status() : f(channel, item);
}

// Write and queue: the messages the core may read (it refuses a batch longer than one command
// carries before reading past it), then the count it accepted.
template <class F>
long send_messages(unsigned long channel_id, host_msg_t *msgs, unsigned long *count, F send) {
    // Used by PassThruQueueMsgs: unlike a write, the messages are copied into the thread's 32-bit
    // records before the call.
    Refusal r;
    uint32_t channel = r.narrow(channel_id, "ChannelID", BAD_CHANNEL);
    // Without a count pointer there is nothing to translate, and the core gets a null count.
    uint32_t n = count ? r.narrow(*count, "NumMsgs", ERR_EXCEEDED_LIMIT) : 0;
    if (r.refused()) return r.status();
    // One record past MAX_WRITE_RECORDS is enough for the core to see the batch is too long. For
    // example, n = MAX_WRITE_RECORDS + 50 translates MAX_WRITE_RECORDS + 1 records. A null msgs
    // translates none.
    uint32_t copy = msgs ? (n <= MAX_WRITE_RECORDS ? n : MAX_WRITE_RECORDS + 1) : 0;
    // At least one element, so a null result can only mean the allocation failed and never an
    // empty array.
    pt_msg_t *batch = message_array(copy ? copy : 1);
    if (!batch) return out_of_memory();
    // msg_in refuses a message whose integers do not fit; the loop goes on, but only the first
    // refusal counts.
    for (uint32_t i = 0; i < copy; ++i)
        msg_in(&msgs[i], &batch[i], r);
    if (r.refused()) return r.status();
    // A host's null array or count reaches the core as null, not as the scratch batch, so the core
    // can report the null itself.
    long status = send(channel, msgs ? batch : nullptr, count ? &n : nullptr);
    // The count the core leaves in n is written back whatever the status.
    if (count) *count = n;
    return status;
}

// The core reads the host's records as they are.
static_assert(sizeof(unsigned long) == sizeof(uint64_t) &&
                  offsetof(host_msg_t, Data) == MsgRecords::WIDE_DATA_OFFSET,
              "host records are wide records");

// Refuses the integers of a message to send that do not fit 32 bits, as msg_in does.
inline void check_head(const host_msg_t &m, Refusal &r) {
    // The OR of the four values exceeds UINT32_MAX exactly when one of them does, so the common
    // case costs one test. For example, ProtocolID 0x100000005 fails it, and the narrowing below
    // refuses that field.
    if ((m.ProtocolID | m.TxFlags | m.DataSize | m.ExtraDataIndex) <= UINT32_MAX) return;
    // Called only for its refusal; the narrowed values are dropped because the core reads the
    // host's record itself.
    r.narrow(m.ProtocolID, "ProtocolID", ERR_INVALID_MSG);
    r.narrow(m.TxFlags, "TxFlags", ERR_INVALID_MSG);
    r.narrow(m.DataSize, "DataSize", ERR_INVALID_MSG);
    r.narrow(m.ExtraDataIndex, "ExtraDataIndex", ERR_INVALID_MSG);
}

} // namespace

// The rows of exports.h whose unsigned-long form only passes its arguments on, or narrows the
// one DeviceID; the others have their bodies below.
#define LP64_FORWARD(name, ordinal, lp64, params, args) LP64_##lp64(name, params, args)
// A row whose lp64 column is OWN generates nothing here; its export is written out by hand below.
#define LP64_OWN(name, params, args)
// A PASS row hands its args column unchanged to the entry function of the same name.
#define LP64_PASS(name, params, args)                                                              \
    J2534VK_API long name params {                                                                 \
        return entry::name args;                                                                   \
    }
// The lambda captures nothing so it converts to the plain function pointer device_call takes; the
// row's params must name its identifier DeviceID.
#define LP64_DEVICE(name, params, args)                                                            \
    J2534VK_API long name params {                                                                 \
        return device_call(DeviceID, [](uint32_t d) -> long { return entry::name(d); });           \
    }

extern "C" {

// Expands every row of exports.h through the dispatcher above, with the unsigned-long types of
// host_abi.
J2534VK_EXPORTS(LP64_FORWARD, host_abi)

J2534VK_API long PassThruOpen(char *pName, unsigned long *pDeviceID) {
    // The number passed in only names the default device; the core ignores its value.
    uint32_t id = pDeviceID ? static_cast<uint32_t>(*pDeviceID) : 0;
    // A null pDeviceID reaches the core as null, and the host's value is replaced only on success.
    long status = entry::PassThruOpen(pName, pDeviceID ? &id : nullptr);
    if (pDeviceID && status == STATUS_NOERROR) *pDeviceID = id;
    return status;
}

J2534VK_API long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                 unsigned long Flags, unsigned long BaudRate,
                                 unsigned long *pChannelID) {
    // Each argument has a refusal status for its role; when several are too wide, the first in
    // this order is the one reported.
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    uint32_t protocol = r.narrow(ProtocolID, "ProtocolID", ERR_PROTOCOL_ID_NOT_SUPPORTED);
    uint32_t flags = r.narrow(Flags, "Flags", ERR_FLAG_NOT_SUPPORTED);
    uint32_t baud = r.narrow(BaudRate, "BaudRate", ERR_BAUDRATE_NOT_SUPPORTED);
    if (r.refused()) return r.status();
    // A null pChannelID reaches the core as null; otherwise the host's integer is written only
    // when the status is STATUS_NOERROR.
    OutU32 channel(pChannelID);
    long status = entry::PassThruConnect(device, protocol, flags, baud, channel.ptr());
    channel.give(status);
    return status;
}

J2534VK_API long PassThruDisconnect(unsigned long ChannelID) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    return r.refused() ? r.status() : entry::PassThruDisconnect(channel);
}

J2534VK_API long PassThruReadMsgs(unsigned long ChannelID, host_msg_t *pMsg,
                                  unsigned long *pNumMsgs, unsigned long Timeout) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    uint32_t timeout = r.narrow(Timeout, "Timeout", ERR_TIME_INTERVAL_NOT_SUPPORTED);
    uint32_t n = pNumMsgs ? r.narrow(*pNumMsgs, "NumMsgs", ERR_EXCEEDED_LIMIT) : 0;
    if (r.refused()) return r.status();
    // The clamp comes after narrowing, so a count above UINT32_MAX is refused, while one that fits
    // is only cut.
    if (n > MAX_READ_BATCH) n = MAX_READ_BATCH;
    // In place: the core fills the host's array with its shorter records, which then move to
    // their places, the last first so none is overwritten before it moved.
    auto *core_msgs = reinterpret_cast<pt_msg_t *>(pMsg);
    // The host array holds n wider records, so n core records written from its start stay within
    // it.
    long status = entry::PassThruReadMsgs(channel, core_msgs, pNumMsgs ? &n : nullptr, timeout);
    // Without a count pointer, n is 0 and no record count is known to widen, so the status is
    // returned as is.
    if (!pNumMsgs) return status;
    // Host record i starts at or after core record i. Widening it overwrites only core records
    // with higher indices, which the backward loop has already moved.
    if (pMsg)
        for (uint32_t i = n; i-- > 0;)
            msg_widen_in_place(&pMsg[i], &core_msgs[i]);
    *pNumMsgs = n;
    // The count is written back even when the status reports an error.
    return status;
}

J2534VK_API long PassThruWriteMsgs(unsigned long ChannelID, host_msg_t *pMsg,
                                   unsigned long *pNumMsgs, unsigned long Timeout) {
    // The core reads the host's records where they are: their integers are checked here
    // first (as far as the core may read), their data is copied once, into the request.
    Refusal r;
    // Here Timeout is narrowed before ChannelID, so a call with both too wide is refused with the
    // timeout status.
    uint32_t timeout = r.narrow(Timeout, "Timeout", ERR_TIME_INTERVAL_NOT_SUPPORTED);
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    uint32_t n = pNumMsgs ? r.narrow(*pNumMsgs, "NumMsgs", ERR_EXCEEDED_LIMIT) : 0;
    if (r.refused()) return r.status();
    // Checks as many records as send_messages would translate, the same MAX_WRITE_RECORDS + 1
    // limit.
    uint32_t check = pMsg ? (n <= MAX_WRITE_RECORDS ? n : MAX_WRITE_RECORDS + 1) : 0;
    for (uint32_t i = 0; i < check; ++i)
        check_head(pMsg[i], r);
    if (r.refused()) return r.status();
    // A view over the host's array with the host record's stride; the static_assert above ties its
    // Data offset to WIDE_DATA_OFFSET.
    MsgRecords msgs = pMsg ? MsgRecords::wide(pMsg, sizeof(host_msg_t)) : MsgRecords(nullptr);
    // WriteMsgRecords takes the view directly, so no 32-bit copy of the array is made as for a
    // queue.
    long status = entry::WriteMsgRecords(channel, msgs, pNumMsgs ? &n : nullptr, timeout);
    if (pNumMsgs) *pNumMsgs = n;
    return status;
}

J2534VK_API long PassThruQueueMsgs(unsigned long ChannelID, host_msg_t *pMsg,
                                   unsigned long *pNumMsgs) {
    // Queued messages go through the translated thread-local batch of send_messages.
    return send_messages(ChannelID, pMsg, pNumMsgs,
                         [](uint32_t channel, pt_msg_t *msgs, uint32_t *count) {
                             return entry::PassThruQueueMsgs(channel, msgs, count);
                         });
}

J2534VK_API long PassThruStartPeriodicMsg(unsigned long ChannelID, host_msg_t *pMsg,
                                          unsigned long *pMsgID, unsigned long TimeInterval) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    uint32_t interval = r.narrow(TimeInterval, "TimeInterval", ERR_TIME_INTERVAL_NOT_SUPPORTED);
    pt_msg_t msg;
    // The message is translated into a stack record only after the channel and interval are
    // narrowed, so their refusals come first.
    pt_msg_t *msg_ptr = msg_in(pMsg, &msg, r);
    if (r.refused()) return r.status();
    OutU32 id(pMsgID);
    // A null pMsg stays null, so the core makes its own check of the missing message.
    long status = entry::PassThruStartPeriodicMsg(channel, msg_ptr, id.ptr(), interval);
    id.give(status);
    return status;
}

J2534VK_API long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    // A MsgID too wide for 32 bits is refused as ERR_INVALID_MSG_ID before the core is called.
    return channel_item_call(
        ChannelID, MsgID, "MsgID", ERR_INVALID_MSG_ID,
        [](uint32_t c, uint32_t i) -> long { return entry::PassThruStopPeriodicMsg(c, i); });
}

J2534VK_API long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                        host_msg_t *pMaskMsg, host_msg_t *pPatternMsg,
                                        host_msg_t *pFlowControlMsg, unsigned long *pFilterID) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    uint32_t type = r.narrow(FilterType, "FilterType", ERR_FILTER_TYPE_NOT_SUPPORTED);
    pt_msg_t mask, pattern, flow;
    // Each of the three messages gets its own stack record; a null one stays null, since
    // flow-control messages are optional for some filter types.
    pt_msg_t *mask_ptr = msg_in(pMaskMsg, &mask, r);
    pt_msg_t *pattern_ptr = msg_in(pPatternMsg, &pattern, r);
    pt_msg_t *flow_ptr = msg_in(pFlowControlMsg, &flow, r);
    if (r.refused()) return r.status();
    OutU32 id(pFilterID);
    long status =
        entry::PassThruStartMsgFilter(channel, type, mask_ptr, pattern_ptr, flow_ptr, id.ptr());
    id.give(status);
    return status;
}

J2534VK_API long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
    // A FilterID too wide for 32 bits is refused as ERR_INVALID_FILTER_ID.
    return channel_item_call(
        ChannelID, FilterID, "FilterID", ERR_INVALID_FILTER_ID,
        [](uint32_t c, uint32_t i) -> long { return entry::PassThruStopMsgFilter(c, i); });
}

J2534VK_API long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                               unsigned long Voltage) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    uint32_t pin = r.narrow(PinNumber, "PinNumber", ERR_PIN_NOT_SUPPORTED);
    // A voltage value above 32 bits is refused as ERR_EXCEEDED_LIMIT.
    uint32_t voltage = r.narrow(Voltage, "Voltage", ERR_EXCEEDED_LIMIT);
    return r.refused() ? r.status() : entry::PassThruSetProgrammingVoltage(device, pin, voltage);
}

J2534VK_API long PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion,
                                     char *pDllVersion, char *pApiVersion) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    // The three version strings are the host's buffers, passed unchanged.
    return r.refused()
               ? r.status()
               : entry::PassThruReadVersion(device, pFirmwareVersion, pDllVersion, pApiVersion);
}

J2534VK_API long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput,
                               void *pOutput) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    uint32_t id = r.narrow(IoctlID, "IoctlID", ERR_INVALID_IOCTL_ID);
    // The records behind pInput and pOutput are translated per ioctl identifier by lp64::ioctl,
    // not here.
    return r.refused() ? r.status() : lp64::ioctl(channel, id, pInput, pOutput);
}

J2534VK_API long PassThruLogicalConnect(unsigned long PhysicalChannelID, unsigned long ProtocolID,
                                        unsigned long Flags, void *pChannelDescriptor,
                                        unsigned long *pChannelID) {
    Refusal r;
    uint32_t physical = r.narrow(PhysicalChannelID, "PhysicalChannelID", BAD_CHANNEL);
    uint32_t protocol = r.narrow(ProtocolID, "ProtocolID", ERR_PROTOCOL_ID_NOT_SUPPORTED);
    uint32_t flags = r.narrow(Flags, "Flags", ERR_FLAG_NOT_SUPPORTED);
    if (r.refused()) return r.status();
    OutU32 channel(pChannelID);
    // The channel descriptor is passed unchanged; only the integer arguments are narrowed.
    long status =
        entry::PassThruLogicalConnect(physical, protocol, flags, pChannelDescriptor, channel.ptr());
    channel.give(status);
    return status;
}

J2534VK_API long PassThruScanForDevices(unsigned long *pDeviceCount) {
    OutU32 count(pDeviceCount);
    // The device count is written to the host only on success.
    long status = entry::PassThruScanForDevices(count.ptr());
    count.give(status);
    return status;
}

J2534VK_API long PassThruGetNextDevice(host_device_t *psDevice) {
    // Zero-initialized so any field the core leaves unset reaches the host as 0.
    pt_device_t d{};
    long status = entry::PassThruGetNextDevice(psDevice ? &d : nullptr);
    if (psDevice && status == STATUS_NOERROR) {
        static_assert(sizeof psDevice->DeviceName == sizeof d.DeviceName, "same name field");
        // The name is copied byte by byte, then each 32-bit integer is widened into the host's
        // unsigned long; the host record is left untouched on failure.
        for (size_t i = 0; i < sizeof d.DeviceName; ++i)
            psDevice->DeviceName[i] = d.DeviceName[i];
        psDevice->DeviceAvailable = d.DeviceAvailable;
        psDevice->DeviceDLLFWStatus = d.DeviceDLLFWStatus;
        psDevice->DeviceConnectMedia = d.DeviceConnectMedia;
        psDevice->DeviceConnectSpeed = d.DeviceConnectSpeed;
        psDevice->DeviceSignalQuality = d.DeviceSignalQuality;
        psDevice->DeviceSignalStrength = d.DeviceSignalStrength;
    }
    return status;
}

J2534VK_API long PassThruLogicalDisconnect(unsigned long ChannelID) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    return r.refused() ? r.status() : entry::PassThruLogicalDisconnect(channel);
}

J2534VK_API long PassThruSelect(void *ChannelSetPtr, unsigned long SelectType,
                                unsigned long Timeout) {
    Refusal r;
    uint32_t type = r.narrow(SelectType, "SelectType", ERR_SELECT_TYPE_NOT_SUPPORTED);
    uint32_t timeout = r.narrow(Timeout, "Timeout", ERR_TIME_INTERVAL_NOT_SUPPORTED);
    // The channel set is passed unchanged; only the select type and timeout are narrowed.
    return r.refused() ? r.status() : entry::PassThruSelect(ChannelSetPtr, type, timeout);
}

J2534VK_API long PassThruQConnect(unsigned long DeviceID, uint8_t *pData, unsigned long DataSize,
                                  unsigned long *pChannelID) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    // A DataSize wider than 32 bits is refused as ERR_INVALID_MSG.
    uint32_t size = r.narrow(DataSize, "DataSize", ERR_INVALID_MSG);
    if (r.refused()) return r.status();
    OutU32 channel(pChannelID);
    long status = entry::PassThruQConnect(device, pData, size, channel.ptr());
    channel.give(status);
    return status;
}

J2534VK_API long PassThruStatus(unsigned long ChannelID, uint16_t *pTp, unsigned long *pMem,
                                unsigned long *pBatteryVoltage) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    if (r.refused()) return r.status();
    OutU32 mem(pMem), battery(pBatteryVoltage);
    // pTp is already 16 bits and is passed directly; mem and battery go through OutU32 and are
    // written only on success.
    long status = entry::PassThruStatus(channel, pTp, mem.ptr(), battery.ptr());
    mem.give(status);
    battery.give(status);
    return status;
}

J2534VK_API long PassThruSecAcc(unsigned long ChannelID, host_msg_t *pMsg, unsigned long Arg32,
                                const uint8_t *pBytes, uint8_t NumBytes, uint8_t Arg1, uint8_t Arg2,
                                unsigned long Timeout) {
    Refusal r;
    uint32_t channel = r.narrow(ChannelID, "ChannelID", BAD_CHANNEL);
    // An Arg32 too wide for 32 bits gets the library's own security-access status.
    uint32_t arg32 = r.narrow(Arg32, "Arg32", J2534_EXT_ERR_SECACC_PARAM);
    uint32_t timeout = r.narrow(Timeout, "Timeout", ERR_TIME_INTERVAL_NOT_SUPPORTED);
    pt_msg_t msg;
    pt_msg_t *msg_ptr = msg_in(pMsg, &msg, r);
    if (r.refused()) return r.status();
    return entry::PassThruSecAcc(channel, msg_ptr, arg32, pBytes, NumBytes, Arg1, Arg2, timeout);
}

J2534VK_API long PassThruDevHubSelect(unsigned long DeviceID, const char *pUserInfo,
                                      const char *pPin, unsigned long SerialNumber, uint8_t DevType,
                                      char *pRedirectHost) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    // A SerialNumber above 32 bits is refused with ERR_FAILED.
    uint32_t serial = r.narrow(SerialNumber, "SerialNumber", ERR_FAILED);
    if (r.refused()) return r.status();
    return entry::PassThruDevHubSelect(device, pUserInfo, pPin, serial, DevType, pRedirectHost);
}

J2534VK_API long BootAbout(unsigned long *pVersion, unsigned long *pSerialNumber) {
    OutU32 version(pVersion), serial(pSerialNumber);
    // Both outputs are written to the host only when the call succeeds.
    long status = entry::BootAbout(version.ptr(), serial.ptr());
    version.give(status);
    serial.give(status);
    return status;
}

J2534VK_API long ReadMarks(unsigned long DeviceID, mark_t *pMarks) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    return r.refused() ? r.status() : entry::ReadMarks(device, pMarks);
}

J2534VK_API long LogMsg(unsigned long DeviceID, const char *pText) {
    // Any number that is no device writes into the process log, as in the core.
    uint32_t device = DeviceID <= UINT32_MAX ? static_cast<uint32_t>(DeviceID) : UINT32_MAX;
    return entry::LogMsg(device, pText);
}

} // extern "C"

namespace {

// The host's progress callback takes unsigned long arguments.
struct OtaProgress {
    // The host's callback and its context, which the core's 32-bit callback reaches through the
    // self pointer.
    host_ota_progress_cb host;
    void *context;
    static void call(uint32_t done, uint32_t total, void *self) {
        auto *p = static_cast<OtaProgress *>(self);
        // done and total widen implicitly from uint32_t to the host's unsigned long.
        p->host(done, total, p->context);
    }
};

} // namespace

extern "C" {

J2534VK_API long OtaUpdate(unsigned long DeviceID, const char *pPath, host_ota_progress_cb progress,
                           void *context) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    if (r.refused()) return r.status();
    // p is a stack object that stays valid for the whole entry::OtaUpdate call. With no host
    // callback, a null callback is passed and p is unused.
    OtaProgress p{progress, context};
    return entry::OtaUpdate(device, pPath, progress ? OtaProgress::call : nullptr, &p);
}

J2534VK_API long ConfigRead(unsigned long DeviceID, char *pBuffer, unsigned long Size) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    // A larger buffer is used as one of 4 GiB - 1 bytes: nothing is written past it.
    uint32_t size = Size <= UINT32_MAX ? static_cast<uint32_t>(Size) : UINT32_MAX;
    return r.refused() ? r.status() : entry::ConfigRead(device, pBuffer, size);
}

J2534VK_API long ConfigWrite(unsigned long DeviceID, const char *pText) {
    Refusal r;
    uint32_t device = r.narrow(DeviceID, "DeviceID", BAD_DEVICE);
    // The text is passed unchanged; only the DeviceID is narrowed.
    return r.refused() ? r.status() : entry::ConfigWrite(device, pText);
}

} // extern "C"
