// Message lists of the read, write and periodic log lines.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

#include "common/msg_records.h"

class LogLine;

// Appends "\n\t<line>" for each message, in the transmit or receive form.
void add_msg_list(LogLine &line, const MsgRecords &msgs, uint32_t count, bool tx);
