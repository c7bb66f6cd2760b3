// Process-wide state of the exported API: the global last-error text and the log folder.
#pragma once

#include "common/printf_check.h"
#include <cstddef>
#include <cstdint>

constexpr size_t GLOBAL_ERROR_SIZE = 1024;

// Sets the global last-error text, writes it as an error line of slot 0; returns ERR_FAILED.
int32_t set_last_error_global(const char *fmt, ...) PRINTF_CHECK(1, 2);
// Copies the global text (at most size - 1 characters).
void copy_last_error_global(char *buffer, size_t size);
// The log folder ("vklogs") of configuration directory dir; false when it does not fit.
bool log_folder_in(const char *dir, char *buffer, size_t size);
// Finds the log folder in the configuration directory, once.
void init_log_folder();
// Log folder, "" until the first open finds the configuration directory.
void get_log_folder(char *buffer, size_t size);
