// Counts the system calls the calling thread makes, through the kernel's syscall-entry
// tracepoint; available() is false where the kernel or its settings do not allow it.
#pragma once

#include <cstdint>

class SyscallCount {
  public:
    SyscallCount();
    ~SyscallCount();
    SyscallCount(const SyscallCount &) = delete;
    SyscallCount &operator=(const SyscallCount &) = delete;

    bool available() const { return fd_ >= 0; }
    // Calls so far on this thread since the counter was made (the read itself included).
    uint64_t now() const;

  private:
    int fd_ = -1;
};
