// Status words of the simulated VCI's answers, shared by the command handlers and the vehicle.
#pragma once

#include <cstdint>

namespace vcisim {

constexpr uint16_t ST_OK = 0;
constexpr uint16_t ST_NOT_SUPPORTED = 1;
constexpr uint16_t ST_INVALID_CHANNEL_ID = 2;
constexpr uint16_t ST_PROTOCOL_ID_NOT_SUPPORTED = 3;
constexpr uint16_t ST_FAILED = 7;
constexpr uint16_t ST_TIME_OUT = 9;
constexpr uint16_t ST_INVALID_MSG = 10;
constexpr uint16_t ST_INVALID_TIME_INTERVAL = 11;
constexpr uint16_t ST_EXCEEDED_LIMIT = 12;
constexpr uint16_t ST_INVALID_MSG_ID = 13;
constexpr uint16_t ST_BUFFER_EMPTY = 16;
constexpr uint16_t ST_MSG_PROTOCOL_ID = 21;
constexpr uint16_t ST_INVALID_FILTER_ID = 22;
constexpr uint16_t ST_NO_FLOW_CONTROL = 23;

} // namespace vcisim
