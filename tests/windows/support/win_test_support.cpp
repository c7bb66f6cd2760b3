// The Windows side of test_support.h, and the helpers only the Windows suite needs.
#include "test_support.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <shlobj.h>

#include "fake_bluez.h"
#include "serial_port.h"
#include "win_test_support.h"

namespace testsupport {

bool system_has_ble() {
    return false;
}

// The base folder the library puts its configuration folder in: the shell's roaming
// application-data folder.
std::string config_home() {
    char folder[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, folder))) return "";
    return folder;
}

std::string system_message(unsigned number) {
    wchar_t wide[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             number, 0, wide, 512, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n'))
        --n;
    char text[1024] = "";
    int len = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text, sizeof text - 1,
                                  nullptr, nullptr);
    text[len > 0 ? len : 0] = '\0';
    return text;
}

namespace {
// "0x%X - %s" with the system's number and text.
std::string system_error_text(unsigned number) {
    char out[1100];
    snprintf(out, sizeof out, "0x%X - %s", number, system_message(number).c_str());
    return out;
}
} // namespace

std::string timed_out_text() {
    return system_error_text(10060); // WSAETIMEDOUT
}

std::string reset_text() {
    return system_error_text(10054); // WSAECONNRESET
}

SilentListener::SilentListener(const std::string &addr, uint16_t port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(s, 128) == 0)
        socket_ = static_cast<intptr_t>(s);
    else
        closesocket(s);
}

SilentListener::~SilentListener() {
    if (socket_ != -1) closesocket(static_cast<SOCKET>(socket_));
    WSACleanup();
}

bool spawn_linux_process(const std::string &command_line) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string cmd = command_line;
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

std::string linux_path(const std::string &windows_path) {
    // Wine's own export; it exists only under Wine, where this suite runs.
    using to_unix_t = char *(__cdecl *)(const wchar_t *);
    auto to_unix = reinterpret_cast<to_unix_t>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    wchar_t wide[MAX_PATH];
    if (!to_unix || !MultiByteToWideChar(CP_ACP, 0, windows_path.c_str(), -1, wide, MAX_PATH))
        return "";
    char *unix_path = to_unix(wide);
    if (!unix_path) return "";
    std::string out = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return out;
}

std::string dosdevices_path(const std::string &device) {
    const char *prefix = getenv("WINEPREFIX");
    std::string name;
    for (char c : device)
        name += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return std::string(prefix ? prefix : "") + "/dosdevices/" + name;
}

bool serve_serial_port(vcisim::Simulator &sim, std::string *port) {
    // COM ports 20 to 99 are ours; each call takes the next one.
    static std::atomic<unsigned> next{0};
    unsigned n = 20 + (GetCurrentProcessId() * 7 + next++) % 80;
    *port = "COM" + std::to_string(n);
    return getenv("WINEPREFIX") && sim.serve_pty_at(dosdevices_path(*port));
}

bool serve_lasting_serial_port(vcisim::Simulator &sim, std::string *port) {
    return serve_serial_port(sim, port);
}

// No BLE on Windows: the shared link tests leave BLE out (system_has_ble).
bool fresh_ble_vci(const std::string &, const std::string &) {
    return false;
}

} // namespace testsupport
