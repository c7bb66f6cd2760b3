// Serial port through the Win32 communications API. Closing keeps the handle for the next
// open of the same port; only serial_deinit or opening another port closes it.
#include "platform/serial.h"

#include "log/j2534_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <windows.h>

#include <setupapi.h>

#ifdef _MSC_VER
#pragma comment(lib, "setupapi.lib")
#endif

namespace {

const char *const TAG = "serial_win";

// Ports device class.
const GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::mutex g_serial_mutex; // guards everything below
HANDLE serial_handle = INVALID_HANDLE_VALUE;
int serial_state = SERIAL_STATE_CLOSED;
char serial_port_name[SERIAL_PORT_NAME_MAX + 1]; // empty when closed
char handle_port_name[SERIAL_PORT_NAME_MAX + 1]; // the port the kept handle belongs to
serial_config_t serial_current_config;
DWORD read_total_timeout = 0;
DWORD write_total_timeout = 0;

const serial_config_t DEFAULT_CONFIG = {SERIAL_DEFAULT_BAUDRATE, true, SERIAL_DEFAULT_TIMEOUT_MS,
                                        SERIAL_DEFAULT_TIMEOUT_MS};

bool is_open_locked() {
    return serial_handle != INVALID_HANDLE_VALUE && serial_state == SERIAL_STATE_OPEN;
}

void release_handle_locked() {
    if (serial_handle == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(serial_handle);
    CloseHandle(serial_handle);
    serial_handle = INVALID_HANDLE_VALUE;
    handle_port_name[0] = '\0';
}

int configure(HANDLE h, const serial_config_t &cfg) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        log_line(0, 'E', TAG, "GetCommState failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    dcb.BaudRate = static_cast<DWORD>(cfg.baudrate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.EofChar = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        log_line(0, 'E', TAG, "SetCommState failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    COMMTIMEOUTS to;
    memset(&to, 0, sizeof to);
    to.ReadIntervalTimeout = 1;
    to.ReadTotalTimeoutMultiplier = 0;
    to.ReadTotalTimeoutConstant = static_cast<DWORD>(cfg.read_timeout_ms);
    to.WriteTotalTimeoutMultiplier = 0;
    to.WriteTotalTimeoutConstant = static_cast<DWORD>(cfg.write_timeout_ms);
    if (!SetCommTimeouts(h, &to)) {
        log_line(0, 'E', TAG, "SetCommTimeouts failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    read_total_timeout = to.ReadTotalTimeoutConstant;
    write_total_timeout = to.WriteTotalTimeoutConstant;
    if (!SetupComm(h, 8192, 8192))
        log_line(0, 'W', TAG, "SetupComm failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    return SERIAL_OK;
}

// The total time-out of reads or writes, set when it differs from the one in place.
bool set_total_timeout(bool read, int timeout_ms) {
    DWORD wanted = static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms);
    DWORD &in_place = read ? read_total_timeout : write_total_timeout;
    if (wanted == in_place) return true;
    COMMTIMEOUTS to;
    if (!GetCommTimeouts(serial_handle, &to)) return false;
    (read ? to.ReadTotalTimeoutConstant : to.WriteTotalTimeoutConstant) = wanted;
    if (!SetCommTimeouts(serial_handle, &to)) return false;
    in_place = wanted;
    return true;
}

// Errors of a port whose device was unplugged or went away.
bool is_removal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND ||
           error == ERROR_DEVICE_REMOVED || error == ERROR_GEN_FAILURE ||
           error == ERROR_OPERATION_ABORTED || error == ERROR_DEVICE_NOT_CONNECTED;
}

} // namespace

int serial_init() {
    log_line(0, 'I', TAG, "Serial subsystem initialized\n");
    return SERIAL_OK;
}

void serial_deinit() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    release_handle_locked();
    serial_state = SERIAL_STATE_CLOSED;
    serial_port_name[0] = '\0';
    log_line(0, 'I', TAG, "Serial subsystem deinitialized\n");
}

int serial_open(const char *path, const serial_config_t *config) {
    if (!path) return SERIAL_ERR_ARG;
    size_t len = strnlen(path, SERIAL_PORT_NAME_MAX + 1);
    if (len > SERIAL_PORT_NAME_MAX) {
        log_line(0, 'E', TAG, "Failed to open %s: error %lu\n", path,
                 static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
        return SERIAL_ERR_ARG;
    }
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (serial_handle != INVALID_HANDLE_VALUE) {
        if (strcmp(handle_port_name, path) == 0) {
            log_line(0, 'I', TAG, "Reusing handle for %s\n", path);
            PurgeComm(serial_handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
            memcpy(serial_port_name, path, len + 1);
            serial_state = SERIAL_STATE_OPEN;
            return SERIAL_OK;
        }
        log_line(0, 'W', TAG, "Closing %s to open %s\n", handle_port_name, path);
        release_handle_locked();
        serial_state = SERIAL_STATE_CLOSED;
        serial_port_name[0] = '\0';
    }

    serial_state = SERIAL_STATE_OPENING;
    // "COM10" and above only open through the device namespace.
    char device[SERIAL_PORT_NAME_MAX + 5];
    if (strncmp(path, "\\\\.\\", 4) != 0 && strncmp(path, "COM", 3) == 0)
        snprintf(device, sizeof device, "\\\\.\\%s", path);
    else
        snprintf(device, sizeof device, "%s", path);
    HANDLE h =
        CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        log_line(0, 'E', TAG, "Failed to open %s: error %lu\n", path,
                 static_cast<unsigned long>(GetLastError()));
        serial_state = SERIAL_STATE_CLOSED;
        return SERIAL_ERR_OPEN;
    }
    const serial_config_t &cfg = config ? *config : DEFAULT_CONFIG;
    int rc = configure(h, cfg);
    if (rc != SERIAL_OK) {
        CloseHandle(h);
        serial_state = SERIAL_STATE_CLOSED;
        return rc;
    }
    serial_handle = h;
    memcpy(handle_port_name, path, len + 1);
    memcpy(serial_port_name, path, len + 1);
    serial_current_config = cfg;
    serial_state = SERIAL_STATE_OPEN;
    log_line(0, 'I', TAG, "Opened %s at %d baud\n", path, cfg.baudrate);
    return SERIAL_OK;
}

int serial_open_simple(const char *path, int baudrate, bool cts_flow) {
    serial_config_t cfg = {baudrate > 0 ? baudrate : SERIAL_DEFAULT_BAUDRATE, cts_flow,
                           SERIAL_DEFAULT_TIMEOUT_MS, SERIAL_DEFAULT_TIMEOUT_MS};
    return serial_open(path, &cfg);
}

int serial_close() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    FlushFileBuffers(serial_handle);
    PurgeComm(serial_handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    serial_state = SERIAL_STATE_CLOSED;
    serial_port_name[0] = '\0';
    log_line(0, 'I', TAG, "Port closed (handle kept)\n");
    return SERIAL_OK;
}

int serial_write(const uint8_t *data, uint16_t len, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    if (!data || len == 0) return SERIAL_ERR_ARG;
    // The driver ends a write that the device does not take within the call's time-out.
    if (!set_total_timeout(false, timeout_ms)) return SERIAL_ERR_WRITE;
    DWORD written = 0;
    if (!WriteFile(serial_handle, data, len, &written, nullptr)) {
        DWORD error = GetLastError();
        log_line(0, 'E', TAG, "WriteFile failed: %lu\n", static_cast<unsigned long>(error));
        SetLastError(error);
        return is_removal(error) ? SERIAL_ERR_GONE : SERIAL_ERR_WRITE;
    }
    if (written != len) {
        log_line(0, 'E', TAG, "Incomplete write: %lu of %u bytes\n",
                 static_cast<unsigned long>(written), static_cast<unsigned>(len));
        SetLastError(ERROR_TIMEOUT);
        return SERIAL_ERR_WRITE;
    }
    return SERIAL_OK;
}

int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    set_total_timeout(true, timeout_ms);
    DWORD got = 0;
    if (!ReadFile(serial_handle, buffer, size, &got, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_TIMEOUT) return 0;
        log_line(0, 'E', TAG, "ReadFile failed: %lu\n", static_cast<unsigned long>(error));
        SetLastError(error);
        return is_removal(error) ? SERIAL_ERR_GONE : SERIAL_ERR_IO;
    }
    return static_cast<int>(got);
}

int serial_flush(bool rx, bool tx) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    DWORD flags = 0;
    if (rx) flags |= PURGE_RXCLEAR | PURGE_RXABORT;
    if (tx) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    if (flags == 0) return SERIAL_OK;
    if (!PurgeComm(serial_handle, flags)) {
        log_line(0, 'E', TAG, "PurgeComm failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_IO;
    }
    return SERIAL_OK;
}

int serial_bytes_available() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(serial_handle, &errors, &stat)) return SERIAL_ERR_IO;
    return static_cast<int>(stat.cbInQue);
}

int serial_enable_cts_flow(bool enable) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (serial_handle == INVALID_HANDLE_VALUE) return SERIAL_ERR_NOT_OPEN;
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(serial_handle, &dcb)) {
        log_line(0, 'E', TAG, "GetCommState failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    dcb.fOutxCtsFlow = enable ? TRUE : FALSE;
    if (!SetCommState(serial_handle, &dcb)) {
        log_line(0, 'E', TAG, "SetCommState failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    log_line(0, 'I', TAG, "CTS flow control %s\n", enable ? "enabled" : "disabled");
    return SERIAL_OK;
}

int serial_get_state() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    return serial_state;
}

bool serial_is_open() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    return is_open_locked();
}

int serial_get_port_name(char *buffer, uint16_t size) {
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    snprintf(buffer, size, "%s", serial_port_name);
    return SERIAL_OK;
}

int serial_list_ports_in(const char *, const char *, serial_port_info_t *ports, int max_ports) {
    if (!ports || max_ports <= 0) return 0;
    HDEVINFO set = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        log_line(0, 'E', TAG, "SetupDiGetClassDevs failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    unsigned count = 0;
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    for (DWORD i = 0;
         count < static_cast<unsigned>(max_ports) && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        char friendly[256] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                               reinterpret_cast<BYTE *>(friendly),
                                               sizeof friendly - 1, nullptr))
            continue;
        friendly[sizeof friendly - 1] = '\0';
        const char *lp = strstr(friendly, "(COM");
        if (!lp) continue;
        const char *rp = strchr(lp + 1, ')');
        if (!rp) continue;
        size_t len = static_cast<size_t>(rp - lp - 1);
        serial_port_info_t &p = ports[count];
        memset(&p, 0, sizeof p);
        if (len >= sizeof p.port) continue; // never cut a port name
        memcpy(p.port, lp + 1, len);
        snprintf(p.description, sizeof p.description, "%s", friendly);
        char maker[sizeof p.manufacturer] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_MFG, nullptr,
                                              reinterpret_cast<BYTE *>(maker), sizeof maker - 1,
                                              nullptr)) {
            maker[sizeof maker - 1] = '\0';
            snprintf(p.manufacturer, sizeof p.manufacturer, "%s", maker);
        }
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    log_line(0, 'I', TAG, "Found %u serial ports\n", count);
    return static_cast<int>(count);
}

int serial_list_ports(serial_port_info_t *ports, int max_ports) {
    return serial_list_ports_in(nullptr, nullptr, ports, max_ports);
}
