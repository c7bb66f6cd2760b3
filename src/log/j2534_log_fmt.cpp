// Names of J2534 values and message texts for log lines.
#include "log/j2534_log_fmt.h"
#include "common/j2534_names.h"
#include "common/number_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// A flag bit and its printed name; flags_text prints the name when any bit of id is set in the
// value.
struct id_name_t {
    uint32_t id;
    const char *name;
};

// Inclusive range of protocol identifiers; a single value has lo == hi.
struct range_t {
    uint32_t lo, hi;
};

// A view of a static array, as a pointer and a count, that range-for can walk; {nullptr, 0} walks
// nothing.
template <typename T> struct list_t {
    const T *items;
    size_t count;
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
};

// Takes the count from the array's type, so it always matches the table's length.
template <typename T, size_t N> constexpr list_t<T> list(const T (&a)[N]) {
    return {a, N};
}

// One part of a flags text: the names of `names`, only for protocols in
// `protocols` (every protocol when it is empty). A part with `j1708_prio`
// writes the J1708 priority text instead.
struct flag_section_t {
    // An empty list means the part applies to every protocol; in_ranges alone would say no to
    // every protocol.
    list_t<range_t> protocols;
    list_t<id_name_t> names;
    // When true, names is not read and j1708_prio_str's text is added instead.
    bool j1708_prio;
};

constexpr list_t<range_t> ALL_PROTOCOLS = {nullptr, 0};
constexpr list_t<id_name_t> NO_NAMES = {nullptr, 0};

// Protocol sets.
const range_t s_iso15765_family[] = {
    {ISO15765, ISO15765},
    {ISO15765_LOGICAL, ISO15765_LOGICAL},
    {ISO15765_PS, ISO15765_PS},
    {SW_ISO15765_PS, SW_ISO15765_PS},
    {FT_ISO15765_PS, FT_ISO15765_PS},
    {FD_ISO15765_PS, FD_ISO15765_PS},
    {0x9280, 0x92FF},
    {0x9500, 0x957F},
    {0x9900, 0x997F},
};
// CAN-identifier protocols outside the ISO 15765 family.
const range_t s_raw_can[] = {
    {CAN, CAN},         {CAN_PS, CAN_PS},       {SW_CAN_PS, SW_CAN_PS}, {J1939_PS, J1939_PS},
    {TP20_PS, TP20_PS}, {FT_CAN_PS, FT_CAN_PS}, {FD_CAN_PS, FD_CAN_PS}, {TP16_PS, TP16_PS},
    {0x9000, 0x907F},   {0x9300, 0x937F},       {0x9480, 0x94FF},       {0x9700, 0x977F},
    {0x9800, 0x98FF},
};
// Each range covers every identifier numerically between its ends, so which protocols belong here
// depends on the values of these constants.
const range_t s_can_frame[] = {{CAN, ISO15765}, {CAN_PS, ISO15765_PS}, {FT_CAN_PS, FD_ISO15765_PS}};
const range_t s_single_wire[] = {{SW_ISO15765_PS, SW_CAN_PS}};
const range_t s_j1939[] = {{J1939_PS, J1939_PS}};
const range_t s_j1708[] = {{J1708_PS, J1708_PS}};
const range_t s_transport[] = {{TP20_PS, TP20_PS}, {TP16_PS, TP16_PS}};
const range_t s_analog[] = {{ANALOG_IN_FIRST, ANALOG_IN_LAST}};

// Flag names, in the order they are printed.
const id_name_t s_conn_flags[] = {
    {FULL_DUPLEX, "FULL_DUPLEX"},
    {CAN_29BIT_ID, "CAN_29BIT_ID"},
    {NO_CS, "NO_CS"},
    {CAN_ID_BOTH, "CAN_ID_BOTH"},
    {K_ONLY, "K_ONLY"},
    {NDIS1, "NDIS1"},
    {NDIS2, "NDIS2"},
    {SNIFF, "SNIFF"},
};

// Printed for every protocol, before any protocol-specific names.
const id_name_t s_tx_common[] = {
    {TXFLAG_NO_DONE, "NO_DONE"}, {TXFLAG_NO_RESP, "NO_RESP"}, {TXFLAG_7F78_IGN, "7F78_IGN"},
    {TXFLAG_PAD, "PAD"},         {TXFLAG_PAD_ERR, "PAD_ERR"}, {TXFLAG_EXT_ADDR, "EXT_ADDR"},
    {TXFLAG_EXT29, "EXT29"},     {TXFLAG_P3_ONLY, "P3_ONLY"}, {TXFLAG_HV, "HV"},
};
const id_name_t s_tx_can_frame[] = {{TXFLAG_BRS, "BRS"}, {TXFLAG_FD, "FD"}};
const id_name_t s_tx_transport[] = {{TXFLAG_BCAST, "BCAST"}};
const id_name_t s_tx_sci[] = {{TXFLAG_SCI, "SCI"}, {TXFLAG_SCI_V, "SCI_V"}};

// Parts are applied in this order, so the names come out in this order: common names, J1708
// priority, CAN frame, transport, then SCI for every protocol.
const flag_section_t s_tx_sections[] = {
    {ALL_PROTOCOLS, list(s_tx_common), false},
    {list(s_j1708), NO_NAMES, true},
    {list(s_can_frame), list(s_tx_can_frame), false},
    {list(s_transport), list(s_tx_transport), false},
    {ALL_PROTOCOLS, list(s_tx_sci), false},
};

const id_name_t s_rx_common[] = {
    {RXSTATUS_INT, "INT"},         {RXSTATUS_RX_START, "RX_START"}, {RXSTATUS_RX_BREAK, "RX_BREAK"},
    {RXSTATUS_TX_DONE, "TX_DONE"}, {RXSTATUS_PAD_ERR, "PAD_ERR"},   {RXSTATUS_EXT_ADDR, "EXT_ADDR"},
    {RXSTATUS_EXT29, "EXT29"},     {RXSTATUS_TX_FAIL, "TX_FAIL"},   {RXSTATUS_BUF_OVF, "BUF_OVF"},
};
const id_name_t s_rx_can_frame[] = {
    {RXSTATUS_BRS, "BRS"},
    {RXSTATUS_FD, "FD"},
    {RXSTATUS_ESI, "ESI"},
    {RXSTATUS_LINK_FAULT, "LINK_FAULT"},
};
const id_name_t s_rx_single_wire[] = {
    {RXSTATUS_HV, "HV"}, {RXSTATUS_NS, "NS"}, {RXSTATUS_HS, "HS"}};
const id_name_t s_rx_j1939[] = {{RXSTATUS_ADDR_LOST, "ADDR_LOST"}, {RXSTATUS_ADDR_OK, "ADDR_OK"}};
const id_name_t s_rx_transport[] = {{RXSTATUS_CONN_OK, "CONN_OK"},
                                    {RXSTATUS_CONN_LOST, "CONN_LOST"}};
const id_name_t s_rx_analog[] = {{RXSTATUS_OVERFLOW, "OVERFLOW"}};

// The RX parts; a status value is matched against these names, not the TX ones, even where the
// bits are the same.
const flag_section_t s_rx_sections[] = {
    {ALL_PROTOCOLS, list(s_rx_common), false},
    {list(s_can_frame), list(s_rx_can_frame), false},
    {list(s_single_wire), list(s_rx_single_wire), false},
    {list(s_j1939), list(s_rx_j1939), false},
    {list(s_j1708), NO_NAMES, true},
    {list(s_transport), list(s_rx_transport), false},
    {list(s_analog), list(s_rx_analog), false},
};

// A single part for every protocol, so conn_flags_to_string can pass protocol 0.
const flag_section_t s_conn_sections[] = {
    {ALL_PROTOCOLS, list(s_conn_flags), false},
};

// Ends are inclusive; an empty set gives false, so callers that mean "all" must check count first,
// as flags_text does.
bool in_ranges(list_t<range_t> set, uint32_t value) {
    for (const range_t &r : set)
        if (value >= r.lo && value <= r.hi) return true;
    return false;
}

// Copies as much of `text` as fits; returns the length written.
size_t copy_text(char *buf, size_t size, const char *text) {
    // With size 0 nothing is written, not even a terminator.
    if (size == 0) return 0;
    size_t n = 0;
    // Stops at size - 1 to leave room for the NUL: size 4 and "ABCDEF" give "ABC" and return 3.
    while (text[n] != '\0' && n < size - 1) {
        buf[n] = text[n];
        n++;
    }
    buf[n] = '\0';
    return n;
}

// Writes 2 * count hex digits and a NUL; dst must hold them.
void put_hex(const uint8_t *data, size_t count, char *dst) {
    // Upper-case digits, high nibble first: 0x3A gives "3A". No size is checked here.
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; i++) {
        *dst++ = digits[data[i] >> 4];
        *dst++ = digits[data[i] & 0xF];
    }
    *dst = '\0';
}

// The names of the set bits, '|' between them, at buf; returns the text's length.
size_t flags_text(char *buf, size_t size, uint32_t protocol, uint32_t value,
                  list_t<flag_section_t> sections) {
    if (size == 0) return 0;
    char *pos = buf;
    const char *end = buf + size;
    bool first = true;
    *pos = '\0';
    // Value 0 gives the empty text, already terminated above.
    if (value == 0) return 0; // every name stands for a set bit
    for (const flag_section_t &s : sections) {
        // A part is skipped when it has a protocol list and the protocol is not in it.
        if (s.protocols.count != 0 && !in_ranges(s.protocols, protocol)) continue;
        if (s.j1708_prio) {
            char prio[J1708_PRIO_SIZE];
            // The priority text is empty for priority 0, and fast_append_with_sep skips empty
            // names, so no stray '|' appears.
            fast_append_with_sep(pos, end, first, j1708_prio_str(value, prio, sizeof prio));
            continue;
        }
        for (const id_name_t &f : s.names)
            if (value & f.id) fast_append_with_sep(pos, end, first, f.name);
    }
    // fast_append_with_sep keeps pos below end, so this is the length of the possibly cut text,
    // without its NUL.
    return static_cast<size_t>(pos - buf);
}

// Returns buf so the result can go straight into a format argument; the length is dropped.
char *flags_to_string(char *buf, size_t size, uint32_t protocol, uint32_t value,
                      list_t<flag_section_t> sections) {
    flags_text(buf, size, protocol, value, sections);
    return buf;
}

// "[%08X:%02X]" and its shorter forms at dst (CAN_ID_TEXT_SIZE is room enough); returns the
// length, nothing terminated. 0x100 and 0x80 are the same bits in TxFlags and RxStatus.
size_t put_can_id(char *dst, uint32_t id, uint32_t flags, uint8_t ext_addr, bool has_ext_addr) {
    size_t n = 0;
    dst[n++] = '[';
    // The global overload taking a destination, a number and a digit width; 8 digits for 29-bit
    // identifiers, otherwise the width is left to that function.
    n += ::put_hex(dst + n, id, (flags & TXFLAG_EXT29) != 0 ? 8 : 0);
    // The ext address is shown only when the caller took one from the data and the flag bit is
    // set.
    if (has_ext_addr && (flags & TXFLAG_EXT_ADDR) != 0) {
        dst[n++] = ':';
        n += ::put_hex(dst + n, ext_addr, 2);
    }
    dst[n++] = ']';
    return n;
}

// "%u.%03u" of a time stamp in microseconds at dst (DEV_TIMESTAMP_SIZE is room enough).
size_t put_dev_timestamp(char *dst, uint32_t timestamp_us) {
    // Whole seconds, then milliseconds padded to three digits; sub-millisecond digits are dropped:
    // 12345678 us gives "12.345".
    size_t n = put_dec(dst, timestamp_us / 1000000);
    dst[n++] = '.';
    return n + put_dec(dst + n, timestamp_us / 1000 % 1000, 3, '0');
}

// The whole line at dst, which has room for it, NUL-terminated; returns its length. The
// time stamp comes as text.
size_t put_msg_fields(char *dst, uint32_t id, uint32_t flags, uint8_t ext_addr, bool has_ext_addr,
                      const uint8_t *data, size_t readable, uint32_t shown_len, const char *time,
                      size_t time_len, uint32_t protocol, bool tx) {
    // The layout is "[id]HEX time len flags", with no space between the id and the hex bytes.
    char *p = dst + put_can_id(dst, id, flags, ext_addr, has_ext_addr);
    put_hex(data, readable, p);
    p += 2 * readable;
    *p++ = ' ';
    memcpy(p, time, time_len);
    p += time_len;
    *p++ = ' ';
    // shown_len can exceed the bytes printed, when the data was capped to the buffer.
    p += put_dec(p, shown_len);
    *p = '\0';
    // The flags text goes one past p; the NUL at p becomes a space only when that text is not
    // empty, otherwise it ends the line there.
    if (flags != 0) {
        size_t n = flags_text(p + 1, FLAGS_TEXT_SIZE, protocol, flags,
                              tx ? list(s_tx_sections) : list(s_rx_sections));
        if (n) {
            *p = ' ';
            p += 1 + n;
        }
    }
    return static_cast<size_t>(p - dst);
}

char *format_msg_line(char *buf, size_t size, uint32_t id, uint32_t flags, uint8_t ext_addr,
                      bool has_ext_addr, const uint8_t *data, size_t readable, uint32_t shown_len,
                      uint32_t timestamp_us, uint32_t protocol, bool tx) {
    if (size == 0) return buf;
    // A null data pointer is treated as no readable bytes.
    if (!data) readable = 0;
    // Room for the whole line: written in place.
    if (size > CAN_ID_TEXT_SIZE + 2 * readable + DEV_TIMESTAMP_SIZE + FLAGS_TEXT_SIZE + 16) {
        char time[DEV_TIMESTAMP_SIZE];
        size_t time_len = put_dev_timestamp(time, timestamp_us);
        put_msg_fields(buf, id, flags, ext_addr, has_ext_addr, data, readable, shown_len, time,
                       time_len, protocol, tx);
        return buf;
    }
    // The short-buffer path builds each part in its own fixed buffer, each one cut to that
    // buffer's size.
    char id_text[CAN_ID_TEXT_SIZE];
    char time_text[DEV_TIMESTAMP_SIZE];
    char flags_text[FLAGS_TEXT_SIZE];
    log_can_id(id_text, sizeof id_text, id, flags, ext_addr, has_ext_addr);
    log_dev_timestamp(time_text, sizeof time_text, timestamp_us);
    if (tx)
        txflags_to_string(flags_text, sizeof flags_text, protocol, flags);
    else
        rxstat_to_string(flags_text, sizeof flags_text, protocol, flags);

    // The tail is kept whole when the buffer is short: the hex part is cut instead.
    char tail[DEV_TIMESTAMP_SIZE + FLAGS_TEXT_SIZE + 16];
    size_t t = 0;
    // The tail is " time len" and, when flags are named, " flags".
    tail[t++] = ' ';
    t += copy_text(tail + t, DEV_TIMESTAMP_SIZE, time_text);
    tail[t++] = ' ';
    t += put_dec(tail + t, shown_len);
    if (flags_text[0] != '\0') {
        tail[t++] = ' ';
        t += copy_text(tail + t, FLAGS_TEXT_SIZE, flags_text);
    }
    tail[t] = '\0';

    size_t pos = copy_text(buf, size, id_text);
    if (data != nullptr && readable != 0) {
        // pos is at most size - 1 after copy_text, so room cannot wrap and keeps one byte for the
        // NUL.
        size_t room = size - pos - 1;
        size_t tail_len = t;
        // Only whole bytes that fit before the tail: room 30 and tail 10 give 10 bytes; when the
        // tail does not fit, no hex is written.
        size_t n = std::min(readable, room > tail_len ? (room - tail_len) / 2 : 0);
        put_hex(data, n, buf + pos);
        pos += 2 * n;
    }
    // When the tail itself is too long, copy_text cuts its end.
    copy_text(buf + pos, size - pos, tail);
    return buf;
}

} // namespace

bool is_iso15765_family(uint32_t protocol) {
    return in_ranges(list(s_iso15765_family), protocol);
}

// msg_fields takes the first four data bytes as the CAN identifier for these protocols.
bool has_can_id_in_data(uint32_t protocol) {
    return is_iso15765_family(protocol) || in_ranges(list(s_raw_can), protocol);
}

bool is_can_frame_protocol(uint32_t protocol) {
    return in_ranges(list(s_can_frame), protocol);
}

char *prot_to_string(char *buf, size_t size, uint32_t protocol) {
    if (in_ranges(list(s_analog), protocol)) {
        // The size is capped at 13 bytes, enough for "ANALOG_IN_" and two digits of the index plus
        // NUL; snprintf cuts longer indexes.
        snprintf(buf, std::min<size_t>(size, 13), "ANALOG_IN_%u", unsigned(protocol - 0xBFFF));
        return buf;
    }
    const char *name = j2534_name(j2534_protocols, protocol);
    // Unknown protocols print as "unknown" rather than a number.
    copy_text(buf, size, name != nullptr ? name : "unknown");
    return buf;
}

char *ioctl_to_string(char *buf, size_t size, uint32_t ioctl_id) {
    const char *name = j2534_name(j2534_ioctls, ioctl_id);
    copy_text(buf, size, name != nullptr ? name : "unknown");
    return buf;
}

char *ioctl_param_to_string(char *buf, size_t size, uint32_t param) {
    const char *name = j2534_name(j2534_params, param);
    // Unnamed parameters are shown as hex, up to 50 bytes with the terminator.
    if (name != nullptr)
        copy_text(buf, size, name);
    else
        snprintf(buf, std::min<size_t>(size, 50), "0x%X", unsigned(param));
    return buf;
}

char *conn_flags_to_string(char *buf, size_t size, uint32_t flags) {
    return flags_to_string(buf, size, 0, flags, list(s_conn_sections));
}

char *txflags_to_string(char *buf, size_t size, uint32_t protocol, uint32_t flags) {
    return flags_to_string(buf, size, protocol, flags, list(s_tx_sections));
}

char *rxstat_to_string(char *buf, size_t size, uint32_t protocol, uint32_t status) {
    return flags_to_string(buf, size, protocol, status, list(s_rx_sections));
}

char *j1708_prio_str(uint32_t flags, char *buf, size_t size) {
    // A value of 0 means no priority and gives the empty text; 1 to 9 give one digit, e.g. 3 gives
    // "PRIO=3"; larger values give "PRIO=?".
    unsigned prio = (flags & TXFLAG_PRIO_MASK) >> TXFLAG_PRIO_SHIFT;
    char text[] = "PRIO=0";
    if (prio == 0)
        text[0] = '\0';
    else
        text[5] = prio <= 9 ? char('0' + prio) : '?';
    copy_text(buf, size, text);
    return buf;
}

void fast_append_with_sep(char *&pos, const char *end, bool &first, const char *name) {
    // With no room left nothing is written, not even a terminator; callers keep pos below end.
    if (name == nullptr || name[0] == '\0' || pos >= end) return;
    // The separator goes in only when it and the NUL fit; first turns false even if it does not.
    if (!first && end - pos > 1) *pos++ = '|';
    first = false;
    // Copies while one byte stays free for the NUL, so pos ends at most at end - 1 and the name
    // may be cut.
    while (*name != '\0' && end - pos > 1)
        *pos++ = *name++;
    *pos = '\0';
}

char *tohex(const uint8_t *data, uint16_t count, char *buf, size_t size) {
    if (size == 0) return buf;
    // At most (size - 1) / 2 bytes: size 9 and count 10 give 4 bytes, 8 digits and the NUL; null
    // data gives "".
    size_t n = data != nullptr ? std::min<size_t>(count, (size - 1) / 2) : 0;
    put_hex(data, n, buf);
    return buf;
}

char *log_can_id(char *buf, size_t size, uint32_t id, uint32_t flags, uint8_t ext_addr,
                 bool has_ext_addr) {
    char text[CAN_ID_TEXT_SIZE];
    // The full text is built in a buffer sized for it, then cut to the caller's size.
    text[put_can_id(text, id, flags, ext_addr, has_ext_addr)] = '\0';
    copy_text(buf, size, text);
    return buf;
}

char *log_dev_timestamp(char *buf, size_t size, uint32_t timestamp_us) {
    char text[DEV_TIMESTAMP_SIZE];
    text[put_dev_timestamp(text, timestamp_us)] = '\0';
    copy_text(buf, size, text);
    return buf;
}

char *log_data_line(char *buf, size_t size, uint32_t id, uint32_t flags, uint8_t ext_addr,
                    bool has_ext_addr, const uint8_t *data, uint32_t data_len,
                    uint32_t timestamp_us, uint32_t protocol, bool tx) {
    // The id comes as an argument and is not read from the data; all data_len bytes are readable
    // and shown.
    return format_msg_line(buf, size, id, flags, ext_addr, has_ext_addr, data, data_len, data_len,
                           timestamp_us, protocol, tx);
}

namespace {

// The fields log_msg_line shows of a message.
struct MsgFields {
    const uint8_t *data;
    // Bytes that may be read, at most the buffer's size; shown_len keeps the length the message
    // claims, less the bytes taken as id and ext address.
    size_t readable;
    uint32_t shown_len, id, flags, timestamp;
    uint8_t ext_addr;
    bool has_ext_addr;
};

MsgFields msg_fields(const MsgHead &msg, const uint8_t *data, bool tx) {
    MsgFields f;
    f.data = data;
    // A DataSize larger than the buffer is shown as-is but only the buffer is read.
    f.readable = std::min<size_t>(msg.DataSize, PT_MSG_DATA_SIZE);
    f.shown_len = msg.DataSize;
    // The default identifier, replaced below for protocols whose data starts with a CAN
    // identifier.
    f.id = msg.ExtraDataIndex;
    // The identifier is big-endian: bytes 00 00 07 E0 give 0x7E0. readable >= 4 implies DataSize
    // >= 4, so shown_len cannot wrap.
    if (has_can_id_in_data(msg.ProtocolID) && f.readable >= 4) {
        f.id = uint32_t(f.data[0]) << 24 | uint32_t(f.data[1]) << 16 | uint32_t(f.data[2]) << 8 |
               uint32_t(f.data[3]);
        f.data += 4;
        f.readable -= 4;
        f.shown_len -= 4;
    }
    f.ext_addr = 0;
    f.has_ext_addr = false;
    // The ext address bit is looked up in the direction's own field, TxFlags for TX and RxStatus
    // for RX, since the bit is the same in both.
    uint32_t own_flags = tx ? msg.TxFlags : msg.RxStatus;
    if ((own_flags & TXFLAG_EXT_ADDR) != 0 && f.readable >= 1) {
        f.ext_addr = f.data[0];
        f.has_ext_addr = true;
        f.data++;
        f.readable--;
        f.shown_len--;
    }
    // RX lines show RxStatus and TxFlags together, so names from both tables may match one bit.
    f.flags = tx ? msg.TxFlags : (msg.RxStatus | msg.TxFlags);
    // TX lines always carry time stamp 0.
    f.timestamp = tx ? 0 : msg.Timestamp;
    return f;
}

// The message's own Data array is the payload.
MsgFields msg_fields(const pt_msg_t &msg, bool tx) {
    return msg_fields(MsgRecords(&msg).head(0), msg.Data, tx);
}

} // namespace

size_t put_msg_text(char *dst, const pt_msg_t &msg, bool tx, MsgTime &time) {
    return put_msg_text(dst, MsgRecords(&msg).head(0), msg.Data, tx, time);
}

// dst must have room for the whole line; no size is checked.
size_t put_msg_text(char *dst, const MsgHead &msg, const uint8_t *data, bool tx, MsgTime &time) {
    MsgFields f = msg_fields(msg, data, tx);
    // The time text is cached in time and rebuilt only when empty or when the stamp changes, so a
    // run of messages with one stamp formats it once.
    if (time.len == 0 || time.us != f.timestamp) {
        time.us = f.timestamp;
        time.len = put_dev_timestamp(time.text, f.timestamp);
    }
    return put_msg_fields(dst, f.id, f.flags, f.ext_addr, f.has_ext_addr, f.data, f.readable,
                          f.shown_len, time.text, time.len, msg.ProtocolID, tx);
}

// The bounded form: the same fields as put_msg_text, but cut to size with the hex bytes shortened
// first.
char *log_msg_line(char *buf, size_t size, const pt_msg_t &msg, bool tx) {
    MsgFields f = msg_fields(msg, tx);
    return format_msg_line(buf, size, f.id, f.flags, f.ext_addr, f.has_ext_addr, f.data, f.readable,
                           f.shown_len, f.timestamp, msg.ProtocolID, tx);
}
