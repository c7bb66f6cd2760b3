// Fault report on Windows: a vectored exception handler, first in the chain, that writes one
// report per process for a fault inside this module and always lets the search go on. Only the
// one thread that wins the report formats it, in static buffers (a stack overflow leaves little
// stack), and writes it with the file API: nothing is allocated while handling.
#include "common/copy_cut.h"
#include "common/number_text.h"
#include "platform/crash.h"
#include "platform/windows/windows_api.h"

#include <cstring>

namespace {

constexpr ULONG MAX_FRAMES = 64;

struct ExceptionName {
    DWORD code;
    const char *name;
    bool reported; // the faults that get a report; the others are only named
};

constexpr ExceptionName EXCEPTIONS[] = {
    {EXCEPTION_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT", true},
    {EXCEPTION_BREAKPOINT, "BREAKPOINT", false},
    {EXCEPTION_SINGLE_STEP, "SINGLE_STEP", false},
    {EXCEPTION_ACCESS_VIOLATION, "ACCESS_VIOLATION", true},
    {EXCEPTION_IN_PAGE_ERROR, "IN_PAGE_ERROR", true},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION", true},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "NONCONTINUABLE_EXCEPTION", true},
    {EXCEPTION_INVALID_DISPOSITION, "INVALID_DISPOSITION", true},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED", true},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "FLT_DIVIDE_BY_ZERO", true},
    {EXCEPTION_FLT_INVALID_OPERATION, "FLT_INVALID_OPERATION", true},
    {EXCEPTION_FLT_OVERFLOW, "FLT_OVERFLOW", true},
    {EXCEPTION_FLT_STACK_CHECK, "FLT_STACK_CHECK", true},
    {EXCEPTION_FLT_UNDERFLOW, "FLT_UNDERFLOW", true},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "INT_DIVIDE_BY_ZERO", true},
    {EXCEPTION_INT_OVERFLOW, "INT_OVERFLOW", true},
    {EXCEPTION_PRIV_INSTRUCTION, "PRIV_INSTRUCTION", true},
    {EXCEPTION_STACK_OVERFLOW, "STACK_OVERFLOW", true},
};

char s_crash_dir[1024];
const char *s_version = "";
uintptr_t s_base = 0;
uintptr_t s_end = 0;
PVOID s_handler = nullptr;
volatile LONG s_reported = 0;
void (*s_before_report)() = nullptr;

const ExceptionName *find_exception(DWORD code) {
    for (const ExceptionName &e : EXCEPTIONS)
        if (e.code == code) return &e;
    return nullptr;
}

const char *exception_name(DWORD code) {
    const ExceptionName *known = find_exception(code);
    return known ? known->name : "UNKNOWN";
}

bool is_own(uintptr_t address) {
    return address >= s_base && address < s_end;
}

// A report line being built; text beyond its room is cut.
class Line {
  public:
    Line &text(const char *t) {
        size_t n = strlen(t);
        if (n > ROOM - len_) n = ROOM - len_;
        memcpy(buf_ + len_, t, n);
        len_ += n;
        return *this;
    }
    Line &dec(uint32_t v, size_t width = 0, char pad = ' ') {
        if (ROOM - len_ >= 10 + width) len_ += put_dec(buf_ + len_, v, width, pad);
        return *this;
    }
    // Hexadecimal digits of v, zero-padded to width; "%08lX" is hex(v, 8, true).
    Line &hex(uint64_t v, size_t width, bool upper) {
        if (ROOM - len_ >= 16 + width) len_ += put_hex(buf_ + len_, v, width, upper);
        return *this;
    }
    // As "%p" writes it on Windows.
    Line &ptr(uintptr_t v) { return hex(v, 2 * sizeof v, true); }
    // The line so far as a C string; the line is empty again after.
    const char *take_c_str() {
        buf_[len_] = '\0';
        len_ = 0;
        return buf_;
    }
    // The line with "\r\n" (the report is a text file); the line is empty again after.
    void write(HANDLE file) {
        text("\r\n");
        DWORD done = 0;
        WriteFile(file, buf_, static_cast<DWORD>(len_), &done, nullptr);
        len_ = 0;
    }

  private:
    static constexpr size_t ROOM = sizeof s_crash_dir + 64;
    char buf_[ROOM + 1] = {};
    size_t len_ = 0;
};

// The report's buffers, used only by the thread that won the report.
Line s_line;
void *s_frames[MAX_FRAMES];

// "<folder>\crash_YYYYMMDD_hhmmss.crash"; INVALID_HANDLE_VALUE when it cannot be made.
HANDLE create_report(Line &path, const SYSTEMTIME &t) {
    path.text(s_crash_dir).text("\\crash_").dec(t.wYear, 4, '0').dec(t.wMonth, 2, '0');
    path.dec(t.wDay, 2, '0').text("_").dec(t.wHour, 2, '0').dec(t.wMinute, 2, '0');
    path.dec(t.wSecond, 2, '0').text(".crash");
    return CreateFileA(path.take_c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void write_report(Line &line, HANDLE file, const SYSTEMTIME &t, const EXCEPTION_RECORD &rec) {
    line.text("=== J2534 CRASH DUMP ===").write(file);
    line.text("Version: ").text(s_version).write(file);
    line.text("Time: ").dec(t.wYear, 4, '0').text("-").dec(t.wMonth, 2, '0').text("-");
    line.dec(t.wDay, 2, '0').text(" ").dec(t.wHour, 2, '0').text(":").dec(t.wMinute, 2, '0');
    line.text(":").dec(t.wSecond, 2, '0').write(file);
    line.text("Thread: ").dec(GetCurrentThreadId()).write(file);
    line.text("Exception: 0x").hex(rec.ExceptionCode, 8, true).text(" (");
    line.text(exception_name(rec.ExceptionCode)).text(")");
    line.write(file);
    auto address = reinterpret_cast<uintptr_t>(rec.ExceptionAddress);
    line.text("Address: ").ptr(address).text(" (base+0x").hex(address - s_base, 0, false).text(")");
    line.write(file);
    line.text("DLL base: ").ptr(s_base).write(file);
    if (rec.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec.NumberParameters >= 2) {
        line.text("Fault: ").text(rec.ExceptionInformation[0] ? "write" : "read").text(" at ");
        line.ptr(rec.ExceptionInformation[1]).write(file);
    }
    line.write(file);
    line.text("Stack trace:").write(file);
    USHORT count = RtlCaptureStackBackTrace(0, MAX_FRAMES, s_frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        auto frame = reinterpret_cast<uintptr_t>(s_frames[i]);
        line.text("  ").dec(i, 2).text(": ");
        if (is_own(frame))
            line.text("base+0x").hex(frame - s_base, 0, false).text("  *");
        else
            line.ptr(frame);
        line.write(file);
    }
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info ? info->ExceptionRecord : nullptr;
    if (!rec || !s_crash_dir[0]) return EXCEPTION_CONTINUE_SEARCH;
    const ExceptionName *known = find_exception(rec->ExceptionCode);
    if (!known || !known->reported) return EXCEPTION_CONTINUE_SEARCH;
    if (!is_own(reinterpret_cast<uintptr_t>(rec->ExceptionAddress)))
        return EXCEPTION_CONTINUE_SEARCH;
    if (InterlockedCompareExchange(&s_reported, 1, 0) != 0) return EXCEPTION_CONTINUE_SEARCH;
    if (s_before_report) s_before_report();
    SYSTEMTIME now;
    GetLocalTime(&now);
    HANDLE file = create_report(s_line, now);
    if (file != INVALID_HANDLE_VALUE) {
        write_report(s_line, file, now, *rec);
        CloseHandle(file);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The address range of the module that holds this code.
void find_own_module() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&on_exception), &self))
        return;
    auto base = reinterpret_cast<const unsigned char *>(self);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    s_base = reinterpret_cast<uintptr_t>(base);
    s_end = s_base + nt->OptionalHeader.SizeOfImage;
}

} // namespace

void crash_handlers_install(const char *folder, const char *version, void (*before_report)()) {
    copy_whole_or_empty(s_crash_dir, sizeof s_crash_dir, folder);
    s_version = version ? version : "";
    s_before_report = before_report;
    find_own_module();
    if (!s_handler) s_handler = AddVectoredExceptionHandler(1, on_exception);
}

void crash_handlers_remove() {
    if (s_handler) RemoveVectoredExceptionHandler(s_handler);
    s_handler = nullptr;
}
