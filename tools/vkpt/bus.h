// What the bus commands (info, monitor, send, uds, ioctl) share: identifiers, bytes and values
// as text, messages, filters and reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace vkpt {

using Clock = std::chrono::steady_clock;

constexpr uint32_t WRITE_TIMEOUT_MS = 1000;
constexpr uint32_t READ_SLICE_MS = 100; // longest wait in the library before we check Ctrl-C
// Receive indications, which carry no message of the bus.
constexpr uint32_t RX_INDICATIONS = RXSTATUS_INT | RXSTATUS_RX_START | RXSTATUS_TX_DONE;

// Identifiers in hex: 3 digits for 11-bit, 8 for 29-bit.
std::string id_text(uint32_t id, bool ext);
std::string id_text(const CanId &id);
std::string hex(const uint8_t *p, size_t n, const char *sep);
std::string hex(const std::vector<uint8_t> &v, const char *sep);
std::string volts(uint32_t mv);
std::string seconds_text(double s);
// The 4-byte big-endian identifier at the start of a message's data.
void put_id(uint8_t *p, uint32_t id);
uint32_t get_id(const uint8_t *p);
// A message for CAN-identifier protocols: identifier, then data.
std::unique_ptr<pt_msg_t> can_msg(uint32_t protocol, const CanId &id,
                                  const std::vector<uint8_t> &data, uint32_t tx_flags);
bool is_iso15765(uint32_t protocol);
size_t max_payload(uint32_t protocol);
uint32_t connect_flags(const Options &o, bool any_ext, bool any_std);

void json_add_str(cJSON *o, const char *key, const std::string &v);
void json_add_num(cJSON *o, const char *key, double v);
// Prints one JSON value as a line and frees it.
void json_line(cJSON *v);

// Pass filters (CAN) or flow-control filters (ISO 15765) from --filter.
void start_filters(Context &ctx, const Channel &ch, const std::vector<FilterSpec> &filters);
// Reads what arrived within at most `wait_ms`; the returned messages are the first `n`.
uint32_t read_some(Context &ctx, const Channel &ch, std::vector<pt_msg_t> &buf, size_t want,
                   uint32_t wait_ms);
// Milliseconds until `t`, 0 once it has passed.
uint32_t ms_until(Clock::time_point t);
// monitor and send: the --filter values against the protocol; throws Failure(EXIT_USAGE).
void check_filters(const Options &o);

} // namespace vkpt
