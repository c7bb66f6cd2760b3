// Status names and helpers for last-error texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys_error.h" // sys_error_text

// Name of a status code, or nullptr when the code has none.
const char *status_name(int32_t code);
// Cuts a trailing multi-byte UTF-8 character, whole or partial, off the text.
void trim_utf8_tail(char *text);
