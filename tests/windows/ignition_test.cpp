// The ignition window that reading the ignition pin (1) shows: one topmost window whose check
// box is the ignition, a voltage of 0 without a command while it is off, and a UI thread that
// ends on close and keeps the library loaded while it runs.
#include <gtest/gtest.h>

#include <j2534vk/j2534vk.h>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "test_support.h"
#include "vci_sim.h"

namespace {

constexpr int CHECK_BOX = 1001;
constexpr uint32_t SIM_MILLIVOLTS = 12650;

// The process's dialogs that hold the ignition check box, visible or not.
std::vector<HWND> ignition_windows() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND w, LPARAM arg) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            char cls[16] = "";
            GetClassNameA(w, cls, sizeof cls);
            if (pid == GetCurrentProcessId() && std::string(cls) == "#32770" &&
                GetDlgItem(w, CHECK_BOX))
                reinterpret_cast<std::vector<HWND> *>(arg)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND the_window() {
    std::vector<HWND> w = ignition_windows();
    EXPECT_EQ(w.size(), 1u);
    return w.size() == 1 ? w[0] : nullptr;
}

bool ticked(HWND dialog) {
    return IsDlgButtonChecked(dialog, CHECK_BOX) == BST_CHECKED;
}

void click(HWND dialog) {
    SendMessageA(GetDlgItem(dialog, CHECK_BOX), BM_CLICK, 0, 0);
}

// The UI thread of a window, opened for waiting on its end.
HANDLE thread_of(HWND w) {
    return OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(w, nullptr));
}

// Lines of the newest log file of slot 0, without their time stamps.
std::vector<std::string> log_lines() {
    std::string folder = testsupport::config_home() + "\\Morlint\\vklogs\\";
    std::string newest;
    WIN32_FIND_DATAA e;
    HANDLE h = FindFirstFileA((folder + "id0_*").c_str(), &e);
    if (h != INVALID_HANDLE_VALUE) {
        do
            if (std::string(e.cFileName) > newest) newest = e.cFileName;
        while (FindNextFileA(h, &e));
        FindClose(h);
    }
    std::vector<std::string> lines;
    for (std::string l : testsupport::split_lines(testsupport::read_file(folder + newest))) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(testsupport::strip_timestamp(l));
    }
    return lines;
}

bool has_line_starting(const std::vector<std::string> &lines, const std::string &start) {
    for (const std::string &l : lines)
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

using OpenFn = int32_t (*)(char *, uint32_t *);
using IoctlFn = int32_t (*)(uint32_t, uint32_t, void *, void *);

class Ignition : public ::testing::Test {
  protected:
    void SetUp() override {
        // Windows need a display (Xvfb under Wine).
        HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                     nullptr, nullptr);
        if (!probe) GTEST_SKIP() << "no display for windows";
        DestroyWindow(probe);
        addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        name = "vk0;n" + addr;
    }
    void TearDown() override {
        for (uint32_t i = 0; i < 16; ++i)
            PassThruClose(i);
        sim.stop();
    }

    // Reads the ignition pin's voltage through device 0's ioctl.
    int32_t read_pin1(uint32_t *mv, IoctlFn ioctl = PassThruIoctl) {
        uint32_t pin = 1;
        return ioctl(0, READ_J1962PIN_VOLTAGE, &pin, mv);
    }

    vcisim::Simulator sim;
    std::string addr, name;
};

} // namespace

TEST_F(Ignition, OneTopmostWindowWhoseBoxIsTheIgnition) {
    uint32_t id = 9, mv = 0;
    ASSERT_EQ(PassThruOpen(&name[0], &id), STATUS_NOERROR);
    ASSERT_EQ(id, 0u);
    // The ignition starts on: the battery's voltage, asked as READ_VBATT.
    sim.clear_requests();
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_EQ(mv, SIM_MILLIVOLTS);
    EXPECT_EQ(sim.requests().size(), 1u);
    HWND dialog = the_window();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_TRUE(ticked(dialog));
    char text[32] = "";
    GetDlgItemTextA(dialog, CHECK_BOX, text, sizeof text);
    EXPECT_STREQ(text, "Ignition");
    EXPECT_TRUE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT r;
    GetWindowRect(dialog, &r);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2);

    // A second read keeps the one window; unticking the box turns the ignition off.
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_EQ(ignition_windows(), std::vector<HWND>{dialog});
    click(dialog);
    EXPECT_FALSE(ticked(dialog));
    sim.clear_requests();
    mv = 77;
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 0u);
    EXPECT_TRUE(sim.requests().empty());

    // A close request hides the window, and the next read leaves it hidden.
    SendMessageA(dialog, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_FALSE(IsWindowVisible(dialog));
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_FALSE(IsWindowVisible(dialog));

    // Closing the device ends the UI thread with its window.
    HANDLE ui = thread_of(dialog);
    ASSERT_TRUE(ui);
    ASSERT_EQ(PassThruClose(id), STATUS_NOERROR);
    EXPECT_EQ(WaitForSingleObject(ui, 0), WAIT_OBJECT_0);
    CloseHandle(ui);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_TRUE(ignition_windows().empty());
    std::vector<std::string> lines = log_lines();
    EXPECT_TRUE(
        has_line_starting(lines, "I j0 io 0 READ_J1962PIN_VOLTAGE > v:12.6 (ignition:ON) "));
    EXPECT_TRUE(has_line_starting(lines, "I j0 io 0 READ_J1962PIN_VOLTAGE > v:0.0 (ignition:OFF)"));

    // A new window shows the ignition as it was left; ticking it asks the VCI again.
    ASSERT_EQ(PassThruOpen(&name[0], &id), STATUS_NOERROR);
    sim.clear_requests();
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 0u);
    EXPECT_TRUE(sim.requests().empty());
    dialog = the_window();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_FALSE(ticked(dialog));
    click(dialog);
    ASSERT_EQ(read_pin1(&mv), STATUS_NOERROR);
    EXPECT_EQ(mv, SIM_MILLIVOLTS);
    EXPECT_EQ(sim.requests().size(), 1u);
}

// A host that unloads the library while the window is up leaves it loaded until the window's
// thread ends, so the window never runs unmapped code. A copy of the library gives a module
// this program can unload.
TEST_F(Ignition, WindowKeepsTheLibraryLoaded) {
    char dll[MAX_PATH];
    ASSERT_TRUE(GetModuleFileNameA(GetModuleHandleA("j2534vk_v04_04_x64.dll"), dll, sizeof dll));
    std::string copy = std::string(dll) + ".ignition_copy.dll";
    ASSERT_TRUE(CopyFileA(dll, copy.c_str(), FALSE));
    HMODULE lib = LoadLibraryA(copy.c_str());
    ASSERT_TRUE(lib);
    auto open =
        reinterpret_cast<OpenFn>(reinterpret_cast<void *>(GetProcAddress(lib, "PassThruOpen")));
    auto ioctl =
        reinterpret_cast<IoctlFn>(reinterpret_cast<void *>(GetProcAddress(lib, "PassThruIoctl")));
    ASSERT_TRUE(open && ioctl);
    // On a thread of its own: the runtime holds the library for each thread that used it until
    // that thread ends.
    std::thread host([&] {
        uint32_t id = 9, mv = 0;
        EXPECT_EQ(open(&name[0], &id), STATUS_NOERROR);
        EXPECT_EQ(read_pin1(&mv, ioctl), STATUS_NOERROR);
    });
    host.join();
    HWND dialog = the_window();
    ASSERT_TRUE(dialog);
    HANDLE ui = thread_of(dialog);
    ASSERT_TRUE(ui);

    FreeLibrary(lib);
    EXPECT_EQ(GetModuleHandleA(copy.c_str()), lib);
    click(dialog); // runs the library's dialog code
    EXPECT_FALSE(ticked(dialog));

    // The thread's end releases the last reference.
    PostThreadMessageA(GetWindowThreadProcessId(dialog, nullptr), WM_QUIT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(ui, 5000), WAIT_OBJECT_0);
    CloseHandle(ui);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr);
    DeleteFileA(copy.c_str());
}
