// The ignition window: a small topmost dialog on its own UI thread whose check box says whether
// the vehicle's ignition is on. The UI thread holds a reference to this module and releases it
// as it ends, so the module cannot be unloaded under a live window.
#include "platform/windows/windows_ignition_dialog.h"
#include "platform/ignition.h"
#include "platform/windows/windows_api.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

constexpr DWORD WAIT_MS = 5000;
constexpr int TOP_MARGIN = 20;

std::atomic<bool> s_ignition{true};

std::mutex s_window_mutex;
HANDLE s_thread = nullptr;
DWORD s_thread_id = 0;

// What the UI thread starts with; the thread owns it, its event handle (a duplicate, so Show may
// close its own after a time-out) and its module reference.
struct UiStart {
    HINSTANCE resources;
    HMODULE self;   // the thread's reference to this module
    HANDLE created; // set once the dialog exists or failed
};

INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        CheckDlgButton(dialog, IDC_IGNITION, s_ignition.load() ? BST_CHECKED : BST_UNCHECKED);
        RECT r;
        GetWindowRect(dialog, &r);
        int x = (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2;
        SetWindowPos(dialog, HWND_TOPMOST, x, TOP_MARGIN, 0, 0, SWP_NOSIZE);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) != IDC_IGNITION) return FALSE;
        s_ignition.store(IsDlgButtonChecked(dialog, IDC_IGNITION) == BST_CHECKED);
        return TRUE;
    case WM_CLOSE:
        ShowWindow(dialog, SW_HIDE);
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD WINAPI ui_thread(void *arg) {
    UiStart start = *static_cast<UiStart *>(arg);
    delete static_cast<UiStart *>(arg);
    // The queue must exist before Show returns, or a quit posted by Hide would be lost.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HWND dialog = CreateDialogParamW(start.resources, MAKEINTRESOURCEW(IDD_IGNITION), nullptr,
                                     dialog_proc, 0);
    // Shown before Show returns, so its caller finds the window up.
    if (dialog) {
        ShowWindow(dialog, SW_SHOW);
        UpdateWindow(dialog);
    }
    SetEvent(start.created);
    CloseHandle(start.created);
    if (dialog) {
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        DestroyWindow(dialog);
    }
    FreeLibraryAndExitThread(start.self, 0);
}

// Starts the UI thread and waits until its dialog exists (or failed). Called under the mutex.
void start_ui_thread(HINSTANCE resources) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ui_thread), &self))
        return;
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE theirs = nullptr;
    if (!created || !DuplicateHandle(GetCurrentProcess(), created, GetCurrentProcess(), &theirs, 0,
                                     FALSE, DUPLICATE_SAME_ACCESS)) {
        if (created) CloseHandle(created);
        FreeLibrary(self);
        return;
    }
    auto *start = new (std::nothrow) UiStart{resources, self, theirs};
    DWORD id = 0;
    HANDLE thread = start ? CreateThread(nullptr, 0, ui_thread, start, 0, &id) : nullptr;
    if (!thread) {
        delete start;
        CloseHandle(theirs);
        CloseHandle(created);
        FreeLibrary(self);
        return;
    }
    WaitForSingleObject(created, WAIT_MS);
    CloseHandle(created);
    s_thread = thread;
    s_thread_id = id;
}

} // namespace

void ShowIgnitionDialog(void *module) {
    std::lock_guard<std::mutex> lock(s_window_mutex);
    if (s_thread) {
        // A window the user hid stays hidden; a thread whose dialog failed is started again.
        if (WaitForSingleObject(s_thread, 0) == WAIT_TIMEOUT) return;
        CloseHandle(s_thread);
        s_thread = nullptr;
        s_thread_id = 0;
    }
    start_ui_thread(static_cast<HINSTANCE>(module));
}

void HideIgnitionDialog() {
    HANDLE thread;
    DWORD id;
    {
        std::lock_guard<std::mutex> lock(s_window_mutex);
        thread = s_thread;
        id = s_thread_id;
        s_thread = nullptr;
        s_thread_id = 0;
    }
    if (!thread) return;
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    // The UI thread itself may end up here when its release of the module unloads it.
    if (id != GetCurrentThreadId()) WaitForSingleObject(thread, WAIT_MS);
    CloseHandle(thread);
}

bool ignition_pin_supported() {
    return true;
}

bool ignition_is_on() {
    return s_ignition.load();
}
