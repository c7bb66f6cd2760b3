/*
 * Converts messages and fields between the host's unsigned-long records and the core's 32-bit
 * ones. narrow checks each field and keeps only the first refusal with its status; msg_in and
 * msg_out copy a header and at most PT_MSG_DATA_SIZE data bytes each way, and msg_widen_in_place
 * rewrites a 32-bit message as the host's wider one in the same memory.
 */
#include "lp64/lp64_abi.h"

#include "api/process_state.h"

#include <cstddef>
#include <cstring>

namespace lp64 {

uint32_t Refusal::narrow(unsigned long v, const char *what, long status) {
    if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    // Only the first refusal sets the error text and status; each later one just returns 0.
    if (!status_) {
        set_last_error_global("%s 0x%lX does not fit 32 bits", what, v);
        status_ = status;
    }
    return 0;
}

long out_of_memory() {
    return set_last_error_global("out of memory");
}

pt_msg_t *msg_in(const host_msg_t *host, pt_msg_t *scratch, Refusal &r) {
    if (!host) return nullptr;
    scratch->ProtocolID = r.narrow(host->ProtocolID, "ProtocolID", ERR_INVALID_MSG);
    scratch->TxFlags = r.narrow(host->TxFlags, "TxFlags", ERR_INVALID_MSG);
    scratch->DataSize = r.narrow(host->DataSize, "DataSize", ERR_INVALID_MSG);
    scratch->ExtraDataIndex = r.narrow(host->ExtraDataIndex, "ExtraDataIndex", ERR_INVALID_MSG);
    // Outputs of a received message; a host need not set them on the messages it sends.
    scratch->RxStatus = static_cast<uint32_t>(host->RxStatus);
    scratch->Timestamp = static_cast<uint32_t>(host->Timestamp);
    // A DataSize above the buffer copies only PT_MSG_DATA_SIZE bytes but stays unchanged in the
    // header.
    size_t n = scratch->DataSize < PT_MSG_DATA_SIZE ? scratch->DataSize : PT_MSG_DATA_SIZE;
    memcpy(scratch->Data, host->Data, n);
    return scratch;
}

void msg_out(const pt_msg_t &in, host_msg_t *host) {
    host->ProtocolID = in.ProtocolID;
    host->RxStatus = in.RxStatus;
    host->TxFlags = in.TxFlags;
    host->Timestamp = in.Timestamp;
    host->DataSize = in.DataSize;
    host->ExtraDataIndex = in.ExtraDataIndex;
    size_t n = in.DataSize < PT_MSG_DATA_SIZE ? in.DataSize : PT_MSG_DATA_SIZE;
    memcpy(host->Data, in.Data, n);
}

void msg_widen_in_place(host_msg_t *host, const pt_msg_t *in) {
    pt_msg_t head;
    // The header is saved first because the host's wider fields overwrite the bytes where it lay.
    memcpy(&head, in, offsetof(pt_msg_t, Data));
    size_t n = head.DataSize < PT_MSG_DATA_SIZE ? head.DataSize : PT_MSG_DATA_SIZE;
    // The data moves to a higher address first; the wider header then covers the old one.
    memmove(host->Data, in->Data, n);
    host->ProtocolID = head.ProtocolID;
    host->RxStatus = head.RxStatus;
    host->TxFlags = head.TxFlags;
    host->Timestamp = head.Timestamp;
    host->DataSize = head.DataSize;
    host->ExtraDataIndex = head.ExtraDataIndex;
}

} // namespace lp64
