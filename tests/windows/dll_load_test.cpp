// A host that loads the DLL at run time, as J2534 hosts do: every export by name and by its
// fixed ordinal, a session through functions found by ordinal, and unloading.
#include <gtest/gtest.h>

#include <j2534vk/j2534vk.h>

#include <string>
#include <vector>

#include <windows.h>

#include "test_support.h"
#include "vci_sim.h"

namespace {

// Loads the library by its bare name and checks that every entry of the generated export list
// resolves by name and at its ordinal to the same address, that the unlisted ordinals from 1 to 63
// resolve to nothing, and that two symbols of bundled libraries are not exported. Another test
// reads the file's version resource and compares its version and original file name with the
// header's. The last test runs a session through ordinals 1, 2, 12 and 13 in two load and unload
// rounds, then checks that the simulator saw the same three requests in each round. Export pairs
// an export name with its ordinal.
struct Export {
    const char *name;
    unsigned ordinal;
};

// The names and ordinals of the list of exports (src/api/entry/exports.h).
const Export EXPORTS[] = {
#include "dll_exports.inc"
};

const char DLL_NAME[] = "j2534vk_v04_04_x64.dll";

FARPROC by_ordinal(HMODULE dll, unsigned ordinal) {
    // MAKEINTRESOURCEA puts the ordinal in the low word of the name pointer, which GetProcAddress
    // takes as a lookup by ordinal.
    return GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

// The export at an ordinal as a function of the header's type.
template <class F> F function_at(HMODULE dll, unsigned ordinal) {
    // Null when nothing is exported at that ordinal; callers check the pointers before calling
    // them.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(by_ordinal(dll, ordinal)));
}

TEST(DllLoad, EveryExportByNameAndByOrdinal) {
    HMODULE dll = LoadLibraryA(DLL_NAME);
    ASSERT_NE(dll, nullptr) << GetLastError();
    EXPECT_EQ(sizeof EXPORTS / sizeof EXPORTS[0], 35u);
    // The list's ordinals must stay below 64 to index this table; the scan below covers ordinals 1
    // to 63.
    std::vector<bool> used(64, false);
    for (const Export &e : EXPORTS) {
        FARPROC named = GetProcAddress(dll, e.name);
        EXPECT_NE(named, nullptr) << e.name;
        // The ordinal must lead to the very same address as the name.
        EXPECT_EQ(by_ordinal(dll, e.ordinal), named) << e.name << " @" << e.ordinal;
        used[e.ordinal] = true;
    }
    // The ordinals the list leaves free answer nothing.
    for (unsigned ordinal = 1; ordinal < used.size(); ++ordinal)
        if (!used[ordinal]) {
            EXPECT_EQ(by_ordinal(dll, ordinal), nullptr) << "@" << ordinal;
        }
    // Symbols of the bundled libraries must stay internal to the DLL.
    EXPECT_EQ(GetProcAddress(dll, "cJSON_Parse"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "mbedtls_ssl_init"), nullptr);
    EXPECT_TRUE(FreeLibrary(dll));
}

TEST(DllLoad, VersionResourceIsTheReportedVersion) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(DLL_NAME, &ignored);
    // Zero means the file wasn't found or has no version resource.
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(DLL_NAME, 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    char text[40];
    snprintf(text, sizeof text, "%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS),
             LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
             LOWORD(fixed->dwFileVersionLS));
    EXPECT_STREQ(text, J2534VK_VERSION); // as PassThruReadVersion reports it
    char *name = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void **>(&name), &len));
    EXPECT_STREQ(name, DLL_NAME);
}

TEST(DllLoad, SessionThroughOrdinalsThenUnloadAndLoadAgain) {
    vcisim::Simulator sim;
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim.start(addr));
    std::string name = "vk0;n" + addr;
    // A second round checks that a fresh load after FreeLibrary works again from the start.
    for (int round = 0; round < 2; ++round) {
        HMODULE dll = LoadLibraryA(DLL_NAME);
        ASSERT_NE(dll, nullptr);
        auto open = function_at<decltype(&PassThruOpen)>(dll, 1);
        auto close = function_at<decltype(&PassThruClose)>(dll, 2);
        auto version = function_at<decltype(&PassThruReadVersion)>(dll, 12);
        auto last_error = function_at<decltype(&PassThruGetLastError)>(dll, 13);
        ASSERT_TRUE(open && close && version && last_error);
        // 99 is preset so the test can see that open wrote a real id.
        uint32_t id = 99;
        ASSERT_EQ(open(&name[0], &id), STATUS_NOERROR);
        char fw[80], api_dll[80], api[80];
        ASSERT_EQ(version(id, fw, api_dll, api), STATUS_NOERROR);
        EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
        EXPECT_STREQ(api_dll, J2534VK_VERSION);
        EXPECT_STREQ(api, "04.04");
        EXPECT_EQ(close(id), STATUS_NOERROR);
        // A second close of the same id is refused.
        EXPECT_EQ(close(id), ERR_INVALID_DEVICE_ID);
        char text[80];
        EXPECT_EQ(last_error(text), STATUS_NOERROR);
        EXPECT_TRUE(FreeLibrary(dll));
    }
    std::vector<vcisim::Request> reqs = sim.requests();
    // Three requests per round, so rounds sit at indices 0 to 2 and 3 to 5, and each round must
    // match the other.
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < reqs.size(); i += 3) {
        EXPECT_EQ(reqs[i].cmd, 0x54);
        EXPECT_EQ(reqs[i + 1].frame, (std::vector<uint8_t>{0x55, 0x49, 0x00, 0x20, 0x00}));
        EXPECT_EQ(reqs[i + 2].frame, (std::vector<uint8_t>{0x55, 0x55, 0x00, 0x40, 0x00}));
    }
}

} // namespace
