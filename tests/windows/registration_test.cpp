// A Windows host finds the DLL the way J2534 hosts do: the example .reg is imported, the host
// walks HKLM\SOFTWARE\PassThruSupport.04.04, loads FunctionLibrary and opens a device.
#include <gtest/gtest.h>

#include <j2534vk/j2534vk.h>

#include <string>

#include <windows.h>

#include "test_support.h"
#include "vci_sim.h"

namespace {

// Imports the example registration silently with regedit and reads the first device subkey under
// this key in HKLM. It checks a few of that subkey's values, then copies the built DLL to the
// FunctionLibrary path the registration names. The test loads the DLL from that path and opens and
// closes a device on a simulator. read_string and read_dword give "" and 0xFFFFFFFF for a value
// that is missing or of another type, so the comparisons fail instead of the test reading garbage.
const char ROOT[] = "SOFTWARE\\PassThruSupport.04.04";

std::string read_string(HKEY key, const char *name) {
    // Values are limited to MAX_PATH bytes; a longer value makes RegGetValueA fail and reads as
    // "".
    char value[MAX_PATH] = "";
    DWORD size = sizeof value;
    if (RegGetValueA(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return "";
    return value;
}

DWORD read_dword(HKEY key, const char *name) {
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    // The return code is ignored; the preset 0xFFFFFFFF is what the caller sees when nothing was
    // written.
    RegGetValueA(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

// Runs a Windows program and waits for it; its exit code, or -1.
long run(std::string command) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return -1;
    DWORD code = 1;
    // A program still running after 30 s is not waited for further, and the preset code 1 is
    // returned.
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(code);
}

TEST(Registration, HostFindsLoadsAndOpensTheRegisteredLibrary) {
    // REG_FILE is a string literal joined to the command at compile time; regedit must exit with
    // 0.
    ASSERT_EQ(run("regedit /s \"" REG_FILE "\""), 0);
    HKEY root;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ROOT, 0, KEY_READ, &root), ERROR_SUCCESS);
    char sub[256];
    DWORD len = sizeof sub;
    // Only the first subkey, index 0, is examined.
    ASSERT_EQ(RegEnumKeyExA(root, 0, sub, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    HKEY device;
    ASSERT_EQ(RegOpenKeyExA(root, sub, 0, KEY_READ, &device), ERROR_SUCCESS);
    // The Name value must equal the subkey's own name.
    EXPECT_EQ(read_string(device, "Name"), sub);
    EXPECT_EQ(read_string(device, "Vendor"), "Velkaro");
    EXPECT_EQ(read_dword(device, "ISO15765"), 1u);
    EXPECT_EQ(read_dword(device, "SCI_A_ENGINE"), 0u);
    std::string library = read_string(device, "FunctionLibrary");
    RegCloseKey(device);
    RegCloseKey(root);

    // Installed where the registration says.
    std::string folder = library.substr(0, library.rfind('\\'));
    // CreateDirectoryA makes one level at a time, so the parent is made first; an existing folder
    // makes it fail harmlessly.
    CreateDirectoryA(folder.substr(0, folder.rfind('\\')).c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    char built[MAX_PATH];
    GetModuleFileNameA(nullptr, built, sizeof built); // the tests sit beside the DLL
    std::string source = built;
    source = source.substr(0, source.rfind('\\') + 1) + "j2534vk_v04_04_x64.dll";
    // FALSE lets the copy overwrite a DLL left at that path by an earlier run.
    ASSERT_TRUE(CopyFileA(source.c_str(), library.c_str(), FALSE)) << library;
    HMODULE dll = LoadLibraryA(library.c_str());
    ASSERT_NE(dll, nullptr) << library;
    auto open = reinterpret_cast<decltype(&PassThruOpen)>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "PassThruOpen")));
    auto close = reinterpret_cast<decltype(&PassThruClose)>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "PassThruClose")));
    ASSERT_TRUE(open && close);
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    uint32_t id = 99;
    EXPECT_EQ(open(&name[0], &id), STATUS_NOERROR);
    EXPECT_EQ(close(id), STATUS_NOERROR);
    EXPECT_TRUE(FreeLibrary(dll));
}

} // namespace
