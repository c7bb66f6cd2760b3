/*
 * Maps the platform's error calls onto the Winsock per-thread last error and turns a system number
 * into text. Time-out and reset numbers are the Winsock ones, and IsTimeOut also counts a
 * would-block as a time-out.
 */
#include "platform/sys_error.h"

#include "platform/windows/windows_api.h"

int sys_last_error() {
    return WSAGetLastError();
}

void sys_set_last_error(int number) {
    WSASetLastError(number);
}

// The system message table's text as UTF-8, in a buffer of the calling thread; empty when
// the system has none.
const char *sys_strerror(int number) {
    static thread_local char text[1024];
    wchar_t wide[512];
    text[0] = '\0';
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(number), 0, wide, 512, nullptr);
    // System messages end with a carriage return and line feed, trimmed here so the text stays on
    // one line.
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n'))
        --n;
    if (n == 0) return text;
    int len = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text,
                                  static_cast<int>(sizeof text) - 1, nullptr, nullptr);
    // A failed conversion returns 0 and leaves the text empty; one byte is kept back for the
    // terminator.
    text[len > 0 ? len : 0] = '\0';
    return text;
}

int sys_err_timed_out() {
    return WSAETIMEDOUT;
}

int sys_err_conn_reset() {
    return WSAECONNRESET;
}

bool IsTimeOut() {
    int e = WSAGetLastError();
    return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK;
}
