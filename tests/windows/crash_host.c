/* A host that loads the library and faults inside it or in its own code.
 *   crash_host LIBRARY host    a breakpoint inside the library, then a division by zero in
 *                              the host's own code
 *   crash_host LIBRARY divide  two divisions by zero inside the library
 *   crash_host LIBRARY write   a write through an unmapped pointer inside the library
 *   crash_host LIBRARY unload  unloads the library, then divides by zero in its own code
 * The host first calls one export, which starts the library (the crash handler with it).
 * No export faults on purpose, so each fault runs library code from the middle: an instruction
 * found in the library's code (int3, div ecx, mov [rcx],eax) is called with ecx/rcx = 0 or 16.
 * Every fault runs on a thread of its own; the host's own handler, behind the library's, prints
 * "host handler <code> thread <id>" and ends that thread. The host prints "base <address>" and
 * "done" at the end. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef void (*entry_fn)(uintptr_t);

static const unsigned char *s_lib_base;

static __attribute__((noreturn)) void end_fault_thread(void) {
    ExitThread(0);
}

static LONG CALLBACK host_handler(EXCEPTION_POINTERS *info) {
    printf("host handler %08lX thread %lu\n", (unsigned long)info->ExceptionRecord->ExceptionCode,
           (unsigned long)GetCurrentThreadId());
    fflush(stdout);
    /* Resume in end_fault_thread as if it had been called. */
    info->ContextRecord->Rsp = (info->ContextRecord->Rsp & ~(DWORD64)15) - 8;
    info->ContextRecord->Rip = (DWORD64)(uintptr_t)end_fault_thread;
    return EXCEPTION_CONTINUE_EXECUTION;
}

/* The first occurrence of the bytes in the library's executable sections. */
static entry_fn find_code(const unsigned char *bytes, size_t n) {
    const IMAGE_NT_HEADERS *nt =
        (const IMAGE_NT_HEADERS *)(s_lib_base + ((const IMAGE_DOS_HEADER *)s_lib_base)->e_lfanew);
    const IMAGE_SECTION_HEADER *sec = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
        if (!(sec->Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        const unsigned char *p = s_lib_base + sec->VirtualAddress;
        for (DWORD at = 0; at + n <= sec->Misc.VirtualSize; ++at)
            if (memcmp(p + at, bytes, n) == 0) return (entry_fn)(uintptr_t)(p + at);
    }
    printf("no such code in the library\n");
    exit(3);
}

struct fault {
    entry_fn fn;
    uintptr_t arg;
};

static DWORD WINAPI fault_thread(void *arg) {
    struct fault *f = arg;
    f->fn(f->arg);
    printf("no fault\n");
    return 1;
}

static void fault_on_thread(entry_fn fn, uintptr_t arg) {
    struct fault f = {fn, arg};
    HANDLE t = CreateThread(NULL, 0, fault_thread, &f, 0, NULL);
    if (!t || WaitForSingleObject(t, 10000) != WAIT_OBJECT_0) {
        printf("fault thread did not end\n");
        exit(4);
    }
    CloseHandle(t);
}

static volatile unsigned s_divisor;

static void host_divide(uintptr_t arg) {
    printf("%u\n", (unsigned)arg / s_divisor);
}

int main(int argc, char **argv) {
    static const unsigned char int3[] = {0xCC};
    static const unsigned char div_ecx[] = {0xF7, 0xF1};
    static const unsigned char store_eax[] = {0x89, 0x01};
    if (argc != 3) return 2;
    HMODULE lib = LoadLibraryA(argv[1]);
    if (!lib) {
        printf("LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    s_lib_base = (const unsigned char *)lib;
    /* A first call, as any host makes before library code can fault: it starts the library. */
    {
        char text[80];
        FARPROC get_last_error = GetProcAddress(lib, "PassThruGetLastError");
        if (!get_last_error) return 1;
        ((long (*)(char *))(void (*)(void))get_last_error)(text);
    }
    AddVectoredExceptionHandler(0, host_handler);
    printf("base %016llX\n", (unsigned long long)(uintptr_t)lib);
    if (strcmp(argv[2], "host") == 0) {
        fault_on_thread(find_code(int3, sizeof int3), 0);
        fault_on_thread(host_divide, 1);
    } else if (strcmp(argv[2], "divide") == 0) {
        fault_on_thread(find_code(div_ecx, sizeof div_ecx), 0);
        fault_on_thread(find_code(div_ecx, sizeof div_ecx), 0);
    } else if (strcmp(argv[2], "unload") == 0) {
        /* A handler left behind would point into unmapped code. */
        FreeLibrary(lib);
        if (GetModuleHandleA(argv[1])) printf("still loaded\n");
        fault_on_thread(host_divide, 1);
    } else if (strcmp(argv[2], "write") == 0) {
        fault_on_thread(find_code(store_eax, sizeof store_eax), 16);
    } else {
        return 2;
    }
    printf("done\n");
    return 0;
}
