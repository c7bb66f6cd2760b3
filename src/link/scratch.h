// Large work areas of a call, kept per thread rather than on the caller's stack: hosts call
// from threads with small stacks. Each area has one user at a time on its thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/frame_reader.h"

constexpr size_t LIST_TEXT_SIZE = 10000;

struct ThreadScratch {
    uint8_t frame[FRAME_MAX];       // the request frame of an exchange
    uint8_t chunk[FRAME_MAX];       // bytes read by an exchange
    uint8_t request[FRAME_MAX];     // an operation's request payload (write, ioctl)
    uint8_t answer[FRAME_MAX];      // an operation's response payload (fetch, ioctl)
    char list_text[LIST_TEXT_SIZE]; // the pairs of a configuration log line
};

// The calling thread's areas, made at its first call and freed when it ends.
ThreadScratch &thread_scratch();
// Where a request payload built in place goes: the exchange sends it without a copy.
inline uint8_t *frame_payload(ThreadScratch &s) {
    return s.frame + 4;
}
