// Ioctl records of the unsigned-long ABI, translated per identifier.
#include "lp64/lp64_abi.h"

#include <memory>
#include <new>

namespace lp64 {
namespace {

// All translators below reach the core through this one call, passing the 32-bit records they
// built.
long call(uint32_t channel, uint32_t id, void *input, void *output) {
    return entry::PassThruIoctl(channel, id, input, output);
}

// Lists translate at most limit + 1 records: the core refuses a longer list by its count
// before it reads a record.
uint32_t records_to_copy(uint32_t count, uint32_t limit) {
    // With a limit of 8, a count of 20 copies 9 records, which is enough for the core to refuse
    // the list; a count of 3 copies 3.
    return count <= limit ? count : limit + 1;
}

// GET_CONFIG and SET_CONFIG; GET_CONFIG's values come back.
long config_list(uint32_t channel, uint32_t id, void *input) {
    auto *host = static_cast<host_sconfig_list_t *>(input);
    // With no list, a null still reaches the core, so the core decides what a missing list means.
    if (!host) return call(channel, id, nullptr, nullptr);
    Refusal r;
    // A count wider than 32 bits refuses with ERR_EXCEEDED_LIMIT, and narrow then returns 0.
    SCONFIG_LIST list{r.narrow(host->NumOfParams, "NumOfParams", ERR_EXCEEDED_LIMIT), nullptr};
    // Without a host array nothing is copied, but the core still gets the narrowed count.
    uint32_t n = host->ConfigPtr ? records_to_copy(list.NumOfParams, MAX_CONFIG_PAIRS) : 0;
    // The array holds at least one record, so a count of 0 still allocates; nothrow turns a failed
    // allocation into the null that the next line reports.
    std::unique_ptr<SCONFIG[]> pairs(new (std::nothrow) SCONFIG[n ? n : 1]);
    if (!pairs) return out_of_memory();
    // The loop goes on after a refusal, because the Refusal keeps only the first error it sees.
    for (uint32_t i = 0; i < n; ++i) {
        pairs[i].Parameter =
            r.narrow(host->ConfigPtr[i].Parameter, "Parameter", ERR_INVALID_IOCTL_VALUE);
        // For GET_CONFIG the host's values are not read: the core gets 0 and fills in each value.
        pairs[i].Value = id == SET_CONFIG
                             ? r.narrow(host->ConfigPtr[i].Value, "Value", ERR_INVALID_IOCTL_VALUE)
                             : 0;
    }
    // If any field is wider than 32 bits, the call stops here and the core sees nothing.
    if (r.refused()) return r.status();
    if (host->ConfigPtr) list.ConfigPtr = pairs.get();
    long status = call(channel, id, &list, nullptr);
    // Only a successful GET_CONFIG writes back, widening each 32-bit pair into the host's record.
    if (status == STATUS_NOERROR && id == GET_CONFIG)
        for (uint32_t i = 0; i < n; ++i)
            host->ConfigPtr[i] = {pairs[i].Parameter, pairs[i].Value};
    return status;
}

// GET_DEVICE_INFO and GET_PROTOCOL_INFO: the records come back into the list.
long param_list(uint32_t channel, uint32_t id, void *input) {
    auto *host = static_cast<host_sparam_list_t *>(input);
    if (!host) return call(channel, id, nullptr, nullptr);
    Refusal r;
    SPARAM_LIST list{r.narrow(host->NumOfParams, "NumOfParams", ERR_EXCEEDED_LIMIT), nullptr};
    // This is sized and refused the same way as the config list, capped at MAX_PARAM_RECORDS + 1.
    uint32_t n = host->ParamPtr ? records_to_copy(list.NumOfParams, MAX_PARAM_RECORDS) : 0;
    std::unique_ptr<SPARAM[]> params(new (std::nothrow) SPARAM[n ? n : 1]);
    if (!params) return out_of_memory();
    for (uint32_t i = 0; i < n; ++i) {
        const host_sparam_t &p = host->ParamPtr[i];
        params[i] = {r.narrow(p.Parameter, "Parameter", ERR_INVALID_IOCTL_VALUE),
                     r.narrow(p.Value, "Value", ERR_INVALID_IOCTL_VALUE),
                     r.narrow(p.Supported, "Supported", ERR_INVALID_IOCTL_VALUE)};
    }
    if (r.refused()) return r.status();
    if (host->ParamPtr) list.ParamPtr = params.get();
    long status = call(channel, id, &list, nullptr);
    // Unlike the config list, every copied record comes back after any successful call, whichever
    // of the two identifiers it was.
    if (status == STATUS_NOERROR)
        for (uint32_t i = 0; i < n; ++i)
            host->ParamPtr[i] = {params[i].Parameter, params[i].Value, params[i].Supported};
    return status;
}

// A byte array as the core's record; nullptr stays nullptr.
SBYTE_ARRAY *bytes_in(const host_sbyte_array_t *host, SBYTE_ARRAY *scratch, Refusal &r) {
    // The bytes are not copied: the core's record points at the host's own buffer, and only the
    // count is narrowed.
    if (!host) return nullptr;
    *scratch = {r.narrow(host->NumOfBytes, "NumOfBytes", ERR_INVALID_IOCTL_VALUE), host->BytePtr};
    return scratch;
}

// Byte arrays in and out: the output's count comes back whenever the core set it.
long byte_arrays(uint32_t channel, uint32_t id, void *input, void *output) {
    Refusal r;
    SBYTE_ARRAY in, out;
    SBYTE_ARRAY *in_ptr = bytes_in(static_cast<host_sbyte_array_t *>(input), &in, r);
    auto *host_out = static_cast<host_sbyte_array_t *>(output);
    // The output's count goes in as its capacity and is narrowed like the input's.
    SBYTE_ARRAY *out_ptr = bytes_in(host_out, &out, r);
    if (r.refused()) return r.status();
    // The capacity is kept so that the code after the call can tell whether the core changed the
    // count.
    uint32_t before = out_ptr ? out.NumOfBytes : 0;
    long status = call(channel, id, in_ptr, out_ptr);
    // A host passing 64 whose core wrote 12 gets 12; an unchanged count leaves the host's value as
    // it was, even on failure.
    if (out_ptr && out.NumOfBytes != before) host_out->NumOfBytes = out.NumOfBytes;
    return status;
}

// An optional integer input (a pin number) and an integer output.
long integers(uint32_t channel, uint32_t id, void *input, void *output) {
    Refusal r;
    uint32_t pin = 0;
    // A pin number wider than 32 bits refuses with ERR_NOT_SUPPORTED.
    if (input) pin = r.narrow(*static_cast<unsigned long *>(input), "pin", ERR_NOT_SUPPORTED);
    if (r.refused()) return r.status();
    OutU32 value(static_cast<unsigned long *>(output));
    // A null input stays null; otherwise the core reads the narrowed pin.
    long status = call(channel, id, input ? &pin : nullptr, value.ptr());
    value.give(status);
    return status;
}

// FAST_INIT sends one message and may receive one; both are converted between the host's wide
// record and the core's 32-bit one.
long messages(uint32_t channel, uint32_t id, void *input, void *output) {
    Refusal r;
    pt_msg_t in, out;
    pt_msg_t *in_ptr = msg_in(static_cast<host_msg_t *>(input), &in, r);
    if (r.refused()) return r.status();
    auto *host_out = static_cast<host_msg_t *>(output);
    out.DataSize = UINT32_MAX; // tells whether the core touched the output
    long status = call(channel, id, in_ptr, host_out ? &out : nullptr);
    // On success the whole reply is widened; on failure only a DataSize that the core changed from
    // the marker comes back.
    if (host_out && status == STATUS_NOERROR)
        msg_out(out, host_out);
    else if (host_out && out.DataSize != UINT32_MAX)
        host_out->DataSize = out.DataSize;
    return status;
}

} // namespace

// Each identifier is sent to the translator for its record shape.
long ioctl(uint32_t channel, uint32_t id, void *input, void *output) {
    switch (id) {
    case GET_CONFIG:
    case SET_CONFIG:
        return config_list(channel, id, input);
    case GET_DEVICE_INFO:
    case GET_PROTOCOL_INFO:
        return param_list(channel, id, input);
    case FIVE_BAUD_INIT:
    case SET_POLL_RESPONSE:
    case PROTECT_J1939_ADDR:
    case REQUEST_CONNECTION:
    case TEARDOWN_CONNECTION:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
    case ISO13400_GET_INFO:
    case HSFZ_GET_INFO:
        return byte_arrays(channel, id, input, output);
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
    case READ_J1962PIN_VOLTAGE:
    case ISO13400_DISCOVER:
    case ISO13400_ROUTING:
        // Only READ_J1962PIN_VOLTAGE reads a pin; the other identifiers here pass null, whatever
        // the host gave.
        return integers(channel, id, id == READ_J1962PIN_VOLTAGE ? input : nullptr, output);
    case FAST_INIT:
        return messages(channel, id, input, output);
    default:
        // No records, a single byte (BECOME_MASTER), or an identifier the core refuses.
        return call(channel, id, input, output);
    }
}

} // namespace lp64
