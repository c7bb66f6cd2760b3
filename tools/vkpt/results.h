// What the results of the boot-loader and update calls mean, and what to do next: one table,
// used for every failure of flash, boot and ota, and printed by "vkpt help results".
#pragma once

#include <cstdint>
#include <string>

namespace vkpt {

struct ResultText {
    int32_t code;
    const char *meaning;
    const char *next;
};

// The row of `code` for a call of the boot loader ("boot") or of the update ("ota"); a row
// made from the code's range when the table has none.
ResultText result_text(const std::string &area, int32_t code);

// The whole table, one "CODE  MEANING. NEXT." line per row.
std::string result_table();

} // namespace vkpt
