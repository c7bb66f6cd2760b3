// A host faulting inside the library gets one dated crash report, and its own handler still
// runs; a breakpoint, the host's own faults and faults after an unload get none.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include "test_support.h"

namespace {

// Runs crash_host.exe against the library once per mode and sends its stdout and stderr to an
// inheritable file, then checks two things: what the host's own handler printed, and any crash
// report files in the log folder. HostRun holds the host's exit code, which stays 99 unless
// GetExitCodeProcess fills it, and its output lines with trailing CRs removed. Old .crash files
// are deleted before each run, so any report found afterwards came from that run. A report's time
// must match its file name, its thread must match the first handler line, and its address minus
// its offset must equal the base the host printed.
struct HostRun {
    DWORD exit_code = 99;
    std::vector<std::string> out;
};

// Keeps everything before the last backslash; with no backslash find_last_of gives npos and substr
// returns the whole string.
std::string folder_of(const std::string &path) {
    return path.substr(0, path.find_last_of('\\'));
}

// A null module names this executable; GetModuleFileNameA returns the length it copied, so a
// failure gives an empty string.
std::string module_path(HMODULE module) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    return std::string(path, n);
}

// Runs crash_host on the library, both beside this program; kills it after 30 s.
HostRun run_host(const std::string &mode) {
    HostRun run;
    std::string here = folder_of(module_path(nullptr));
    std::string dll = here + "\\j2534vk_v04_04_x64.dll";
    std::string out_path = here + "\\crash_host_" + mode + ".out";
    // bInheritHandle TRUE here, together with TRUE for inheritance in CreateProcessA, is what lets
    // the child write to this file through its standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << out_path;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    // Both paths are quoted so that folders with spaces stay single arguments; the command goes in
    // as &cmd[0] because CreateProcessA takes a writable command buffer.
    std::string cmd = "\"" + here + "\\crash_host.exe\" \"" + dll + "\" " + mode;
    if (CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 98);
        // After a timeout the process has only been asked to terminate; this second wait lets it
        // really end, so the exit code is final (98 for a killed host).
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &run.exit_code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "cannot start " << cmd;
    }
    // The parent's handle is closed only after the child has ended, so the read below sees all of
    // the output.
    CloseHandle(out);
    // Each line is taken by value so that a trailing '\r' from CRLF output can be removed before
    // it is stored.
    for (std::string line : testsupport::split_lines(testsupport::read_file(out_path))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.out.push_back(line);
    }
    DeleteFileA(out_path.c_str());
    return run;
}

// Returns bare file names without the folder, or an empty list when the folder is missing or holds
// no .crash file; the first match is stored before FindNextFileA runs.
std::vector<std::string> crash_files(const std::string &folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA e;
    HANDLE h = FindFirstFileA((folder + "\\*.crash").c_str(), &e);
    if (h == INVALID_HANDLE_VALUE) return names;
    do
        names.push_back(e.cFileName);
    while (FindNextFileA(h, &e));
    FindClose(h);
    return names;
}

// Lines of a text that must end every line with "\r\n".
std::vector<std::string> crlf_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Example: "a\r\nb\r\n" gives "a" (at becomes 3) and "b" (at becomes 6 == size); with a
    // trailing "c" and no CRLF, at stays 6 against size 7, so the check fails and "c" is dropped.
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "text after the last line end";
    return lines;
}

} // namespace

TEST(CrashReport, OnlyTheFirstFaultInsideTheLibraryIsReported) {
    struct Case {
        const char *mode;
        std::vector<std::string> host_codes; // what the host's own handler saw, in order
        const char *exception;               // the report's exception line; null: no report
        const char *fault;                   // the report's fault line; null: none
    };
    // host: a breakpoint and then a divide, both raised by the host, so no report. unload: a fault
    // after the library is gone, so no report. divide: two faults inside the library, the handler
    // sees both, one report. write: an access violation with a Fault line.
    const Case cases[] = {
        {"host", {"80000003", "C0000094"}, nullptr, nullptr},
        {"unload", {"C0000094"}, nullptr, nullptr},
        {"divide", {"C0000094", "C0000094"}, "Exception: 0xC0000094 (INT_DIVIDE_BY_ZERO)", nullptr},
        {"write",
         {"C0000005"},
         "Exception: 0xC0000005 (ACCESS_VIOLATION)",
         "Fault: write at 0000000000000010"},
    };
    // Only the parent folder is created here; crash_files treats a missing vklogs folder as no
    // reports.
    std::string morlint = testsupport::config_home() + "\\Morlint";
    std::string folder = morlint + "\\vklogs";
    CreateDirectoryA(morlint.c_str(), nullptr);
    // The host line gives 8 uppercase hex digits and a decimal thread id; the file name splits
    // YYYYMMDD_HHMMSS into six groups; the address line gives a 16-digit absolute address and a
    // lowercase offset.
    const std::regex host_line("host handler ([0-9A-F]{8}) thread ([0-9]+)");
    const std::regex file_name("crash_(\\d{4})(\\d\\d)(\\d\\d)_(\\d\\d)(\\d\\d)(\\d\\d)\\.crash");
    const std::regex address_line("Address: ([0-9A-F]{16}) \\(base\\+0x([0-9a-f]+)\\)");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        for (const std::string &name : crash_files(folder))
            DeleteFileA((folder + "\\" + name).c_str());
        HostRun run = run_host(c.mode);
        EXPECT_EQ(run.exit_code, 0u);
        // At least the leading "base <hex>" line and the closing "done" line.
        ASSERT_GE(run.out.size(), 2u);
        ASSERT_EQ(run.out.front().rfind("base ", 0), 0u) << run.out.front();
        std::string base = run.out.front().substr(5);
        EXPECT_EQ(run.out.back(), "done");
        std::vector<std::string> codes, threads;
        std::smatch m;
        for (const std::string &line : run.out)
            if (std::regex_match(line, m, host_line)) {
                codes.push_back(m[1]);
                threads.push_back(m[2]);
            }
        EXPECT_EQ(codes, c.host_codes);

        std::vector<std::string> files = crash_files(folder);
        if (!c.exception) {
            // gtest streams the message only when the check fails, so front() is called only on a
            // list that is not empty.
            EXPECT_TRUE(files.empty()) << files.front();
            continue;
        }
        // One report, from the first fault's thread: a second fault writes none.
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(std::regex_match(files[0], m, file_name)) << files[0];
        // crash_YYYYMMDD_HHMMSS.crash becomes "YYYY-MM-DD HH:MM:SS", the form the report's Time
        // line must have.
        std::string stamp = m.str(1) + "-" + m.str(2) + "-" + m.str(3) + " " + m.str(4) + ":" +
                            m.str(5) + ":" + m.str(6);
        std::vector<std::string> lines =
            crlf_lines(testsupport::read_file(folder + "\\" + files[0]));
        // Removed before the checks, so an ASSERT below that returns early still leaves the folder
        // empty.
        DeleteFileA((folder + "\\" + files[0]).c_str());
        // Seven header lines, the blank line, "Stack trace:" and at least one frame make 10.
        ASSERT_GE(lines.size(), 10u);
        EXPECT_EQ(lines[0], "=== J2534 CRASH DUMP ===");
        EXPECT_EQ(lines[1], "Version: 2.0.0.213");
        EXPECT_EQ(lines[2], "Time: " + stamp);
        EXPECT_EQ(lines[3], "Thread: " + threads.at(0));
        EXPECT_EQ(lines[4], c.exception);
        ASSERT_TRUE(std::regex_match(lines[5], m, address_line)) << lines[5];
        unsigned long long at = std::stoull(m.str(1), nullptr, 16);
        unsigned long long offset = std::stoull(m.str(2), nullptr, 16);
        // Example: address 0000000180001234 with offset 1234 gives 180000000, which must equal the
        // base the host printed.
        EXPECT_EQ(at - offset, std::stoull(base, nullptr, 16));
        EXPECT_EQ(lines[6], "DLL base: " + base);
        size_t next = 7;
        if (c.fault) {
            EXPECT_EQ(lines[next++], c.fault);
        }
        EXPECT_EQ(lines[next++], "");
        EXPECT_EQ(lines[next++], "Stack trace:");
        // Frames in the library by offset and marked, others by address; the fault's among them.
        char faulting[64];
        // %llx gives the lowercase offset the address line used; the two spaces and the star mark
        // a frame inside the library.
        snprintf(faulting, sizeof faulting, "base+0x%llx  *", offset);
        bool found = false;
        for (; next < lines.size(); ++next) {
            // Two spaces and a two-character index padded with a space, then either a marked
            // library offset or a 16-digit address.
            EXPECT_TRUE(
                std::regex_match(lines[next], std::regex("  [ 0-9]\\d: (base\\+0x[0-9a-f]+  \\*|"
                                                         "[0-9A-F]{16})")))
                << lines[next];
            found = found || lines[next].find(faulting) != std::string::npos;
        }
        EXPECT_TRUE(found) << "no frame " << faulting;
    }
}
