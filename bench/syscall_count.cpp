/*
 * Opens a perf counter on the raw syscall-entry tracepoint for the constructing thread, and now()
 * reads its running total. When neither tracefs path yields an id, or perf_event_open fails, fd_
 * stays negative and now() returns 0.
 */
#include "syscall_count.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long tracepoint_id() {
    for (const char *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        FILE *f = fopen(path, "r");
        if (!f) continue;
        long id = -1;
        if (fscanf(f, "%ld", &id) != 1) id = -1;
        fclose(f);
        // The first path that yields a non-negative id wins.
        if (id >= 0) return id;
    }
    return -1;
}

} // namespace

SyscallCount::SyscallCount() {
    long id = tracepoint_id();
    if (id < 0) return;
    perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    // A period of 0 means counting without sampling, so a plain 8-byte read returns the total.
    attr.sample_period = 0;
    // This thread only (pid 0, any CPU), not the threads it starts.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

SyscallCount::~SyscallCount() {
    if (fd_ >= 0) close(fd_);
}

uint64_t SyscallCount::now() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != sizeof v) return 0;
    return v;
}
