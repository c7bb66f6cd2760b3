/*
 * Translates J2534 numeric codes into text for output, and parses protocol and parameter names
 * back into numbers. Statuses, protocols and parameters are looked up in the shared tables through
 * j2534_name; a value the table does not hold still prints, as "STATUS_<n>" or as hex.
 * rx_flag_names breaks a receive-status word into bit names, and adds the CAN-only bits when
 * is_can_id_protocol accepts the protocol. nrc_name maps a negative response code through a local
 * table.
 */
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <j2534vk/j2534vk.h>

#include "common/j2534_names.h"

namespace vkpt {

namespace {

using Named = J2534Name;

// Receive status bits shared by all protocols.
const Named RX_FLAGS[] = {
    {RXSTATUS_INT, "INT"},           {RXSTATUS_RX_START, "RX_START"},
    {RXSTATUS_RX_BREAK, "RX_BREAK"}, {RXSTATUS_TX_DONE, "TX_DONE"},
    {RXSTATUS_PAD_ERR, "PAD_ERR"},   {RXSTATUS_BUF_OVF, "BUF_OVF"},
    {RXSTATUS_EXT_ADDR, "EXT_ADDR"}, {RXSTATUS_EXT29, "EXT29"},
    {RXSTATUS_TX_FAIL, "TX_FAIL"},
};

// Bits 16 and up of CAN-identifier protocols.
const Named RX_FLAGS_CAN[] = {
    {RXSTATUS_LINK_FAULT, "LINK_FAULT"},
    {RXSTATUS_BRS, "BRS"},
    {RXSTATUS_FD, "FD"},
    {RXSTATUS_ESI, "ESI"},
};

// Negative response codes with their names; nrc_name scans this table in order and returns an
// empty string for a code it does not list.
const struct {
    uint8_t code;
    const char *name;
} NRCS[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x35, "invalidKey"},
    {0x36, "exceedNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceivedResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
};

// A table name is tried first and compared without regard to case, so "iso15765" matches
// "ISO15765". Otherwise the text is read as a number with base 0: "0x40" is hex, "010" is octal
// and "16" is decimal. On false, `value` is left untouched.
bool parse_named(J2534Names table, const std::string &text, uint32_t &value) {
    for (const Named &n : table) {
        if (strcasecmp(n.name, text.c_str()) == 0) {
            value = n.value;
            return true;
        }
    }
    // strtoul would accept leading spaces, a sign or "-1", which wraps to a huge value. Requiring
    // a leading digit rejects all of these.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    // `*end` rejects trailing text such as "12x". The range test rejects numbers wider than 32
    // bits where unsigned long is 64 bits, and errno catches ERANGE.
    if (errno || *end || v > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// hex_name("", 255) gives "0xFF"; hex digits are upper case and have no padding.
std::string hex_name(const char *prefix, uint32_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s0x%X", prefix, value);
    return buf;
}

} // namespace

std::string status_name(int32_t status) {
    // The library returns 34 for opens it refuses; the status table leaves it unnamed.
    if (status == ERR_OPEN_FAILED) return "ERR_OPEN_FAILED";
    const char *n = j2534_name(j2534_statuses, static_cast<uint32_t>(status));
    // A status that neither the check above nor the table names, such as 99, becomes "STATUS_99";
    // negative values keep their sign.
    return n ? n : "STATUS_" + std::to_string(status);
}

std::string protocol_name(uint32_t protocol) {
    const char *n = j2534_name(j2534_protocols, protocol);
    return n ? n : hex_name("", protocol);
}

bool parse_protocol(const std::string &text, uint32_t &protocol) {
    return parse_named(j2534_protocols, text, protocol);
}

std::string param_name(uint32_t param) {
    const char *n = j2534_name(j2534_params, param);
    return n ? n : hex_name("", param);
}

bool parse_param(const std::string &text, uint32_t &param) {
    return parse_named(j2534_params, text, param);
}

// Each matched bit is cleared from `left`, so a bit that two entries name appears only once.
// Whatever no table names is reported as one hex entry at the end.
std::vector<std::string> rx_flag_names(uint32_t rx_status, uint32_t protocol) {
    std::vector<std::string> out;
    uint32_t left = rx_status;
    auto take = [&](const Named &n) {
        if (left & n.value) {
            out.push_back(n.name);
            left &= ~n.value;
        }
    };
    for (const Named &n : RX_FLAGS)
        take(n);
    // The CAN-only bits get names only for CAN-identifier protocols; for any other protocol the
    // same bits fall into the hex remainder.
    if (is_can_id_protocol(protocol))
        for (const Named &n : RX_FLAGS_CAN)
            take(n);
    if (left) out.push_back(hex_name("", left));
    return out;
}

std::string nrc_name(uint8_t nrc) {
    for (const auto &n : NRCS)
        if (n.code == nrc) return n.name;
    return "";
}

bool is_can_id_protocol(uint32_t protocol) {
    switch (protocol) {
    case CAN:
    case ISO15765:
    case CAN_PS:
    case ISO15765_PS:
    case SW_ISO15765_PS:
    case SW_CAN_PS:
    case FT_CAN_PS:
    case FT_ISO15765_PS:
    case FD_CAN_PS:
    case FD_ISO15765_PS:
        return true;
    default:
        return false;
    }
}

} // namespace vkpt
