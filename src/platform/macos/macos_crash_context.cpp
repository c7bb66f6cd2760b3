/*
 * Reads the program counter and, on arm64, the link register from a signal's ucontext, and lists
 * the mapped segments of the Mach-O image that holds a given address. crash_own_ranges asks dladdr
 * for the image's base and path, then walks the load commands that follow the 64-bit header twice.
 * The first pass takes the slide from __TEXT. The second records every non-empty segment except
 * __PAGEZERO, shifted by that slide, up to max.
 */
#include "platform/posix/posix_crash_context.h"

#include "common/copy_cut.h"

#include <cstring>
#include <dlfcn.h>
#include <mach-o/loader.h>
#include <sys/ucontext.h>

fault_addresses crash_context_addresses(const void *ucontext) {
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    fault_addresses a{0, 0};
    // uc_mcontext is a pointer here, so a context without machine state also yields zeros.
    if (!uc || !uc->uc_mcontext) return a;
#if defined(__x86_64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__rip);
#elif defined(__aarch64__) || defined(__arm64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__pc);
    a.lr = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__lr);
#endif
    return a;
}

bool crash_context_mask(const void *ucontext, sigset_t *mask) {
    if (!ucontext) return false;
    *mask = static_cast<const ucontext_t *>(ucontext)->uc_sigmask;
    return true;
}

size_t crash_own_ranges(const void *self, address_range *out, size_t max, char *path,
                        size_t path_size) {
    Dl_info info;
    if (!dladdr(self, &info) || !info.dli_fbase) return 0;
    copy_cut(path, path_size, info.dli_fname ? info.dli_fname : "");
    const auto *header = static_cast<const struct mach_header_64 *>(info.dli_fbase);
    const auto *cmd = reinterpret_cast<const struct load_command *>(header + 1);
    // The slide: where __TEXT is mapped against where it was linked.
    intptr_t slide = 0;
    size_t count = 0;
    // Two passes because __TEXT need not come first among the commands, yet every range needs the
    // slide.
    for (int pass = 0; pass < 2; ++pass) {
        cmd = reinterpret_cast<const struct load_command *>(header + 1);
        for (uint32_t i = 0; i < header->ncmds; ++i) {
            if (cmd->cmd == LC_SEGMENT_64) {
                const auto *seg = reinterpret_cast<const struct segment_command_64 *>(cmd);
                if (pass == 0 && strcmp(seg->segname, "__TEXT") == 0)
                    slide = reinterpret_cast<intptr_t>(header) - static_cast<intptr_t>(seg->vmaddr);
                // __PAGEZERO only reserves unreadable low memory and holds nothing of the image.
                if (pass == 1 && seg->vmsize && strcmp(seg->segname, "__PAGEZERO") != 0 &&
                    count < max) {
                    uintptr_t lo =
                        static_cast<uintptr_t>(static_cast<intptr_t>(seg->vmaddr) + slide);
                    out[count++] = {lo, lo + static_cast<uintptr_t>(seg->vmsize)};
                }
            }
            // cmdsize advances to the next command whatever its type.
            cmd = reinterpret_cast<const struct load_command *>(
                reinterpret_cast<const char *>(cmd) + cmd->cmdsize);
        }
    }
    return count;
}
