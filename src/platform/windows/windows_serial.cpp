// Serial port through the Win32 communications API. Closing keeps the handle for the next
// open of the same port on the same serial_port; only serial_port_deinit, serial_port_free or
// opening another port closes it.
#include "platform/serial.h"

#include "platform/common/serial_shared.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <windows.h>

#include <setupapi.h>

#ifdef _MSC_VER
#pragma comment(lib, "setupapi.lib")
#endif

namespace {

// Ports device class.
const GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

} // namespace

// One port object. The shared part holds the open state and the mutex that the port calls take,
// and the handle outlives a close so a later open of the same name can skip CreateFile.
struct serial_port {
    SerialShared shared;
    // Guarded by shared.mutex.
    HANDLE handle = INVALID_HANDLE_VALUE;
    char handle_port_name[SERIAL_PORT_NAME_MAX + 1] = ""; // the port the kept handle belongs to
    // The total time-out constants the driver holds now, so a read or write changes them only when
    // its own time-out differs.
    DWORD read_total_timeout = 0;
    DWORD write_total_timeout = 0;
};

namespace {

// Caller holds shared.mutex. Sends out pending output, closes the handle and clears the name so no
// later open matches it; does nothing when no handle is kept.
void release_handle_locked(serial_port *port) {
    if (port->handle == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(port->handle);
    CloseHandle(port->handle);
    port->handle = INVALID_HANDLE_VALUE;
    port->handle_port_name[0] = '\0';
}

// Sets a fresh handle to 8 data bits, no parity, one stop bit, binary mode, no flow control, DTR
// and RTS raised, then time-outs and queue sizes, and empties it. Returns SERIAL_ERR_CONFIG at the
// first failing step; the caller closes the handle.
int configure(serial_port *port, HANDLE h, const serial_config_t &cfg, serial_notes_t *notes) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    // Starting from the driver's current state keeps every field not set below as the driver had
    // it.
    if (!GetCommState(h, &dcb)) {
        notes->add('E', "GetCommState failed: %lu", static_cast<unsigned long>(GetLastError()));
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
        notes->add('E', "SetCommState failed: %lu", static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    COMMTIMEOUTS to;
    memset(&to, 0, sizeof to);
    // With a 1 ms interval and no multiplier, a read returns once bytes stop arriving for over 1
    // ms after the first, or when the total constant runs out: with read_timeout_ms 100, a 10-byte
    // reply comes back soon after it lands.
    to.ReadIntervalTimeout = 1;
    to.ReadTotalTimeoutMultiplier = 0;
    to.ReadTotalTimeoutConstant = static_cast<DWORD>(cfg.read_timeout_ms);
    to.WriteTotalTimeoutMultiplier = 0;
    to.WriteTotalTimeoutConstant = static_cast<DWORD>(cfg.write_timeout_ms);
    if (!SetCommTimeouts(h, &to)) {
        notes->add('E', "SetCommTimeouts failed: %lu", static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    port->read_total_timeout = to.ReadTotalTimeoutConstant;
    port->write_total_timeout = to.WriteTotalTimeoutConstant;
    // Queue sizes are only a request; on failure the open goes on with the driver's own sizes.
    if (!SetupComm(h, 8192, 8192))
        notes->add('W', "SetupComm failed: %lu", static_cast<unsigned long>(GetLastError()));
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    return SERIAL_OK;
}

// The total time-out of reads or writes, set when it differs from the one in place.
bool set_total_timeout(serial_port *port, bool read, int timeout_ms) {
    // A negative time-out counts as 0. Example: -5 while the constant in place is already 0 makes
    // no system call.
    DWORD wanted = static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms);
    DWORD &in_place = read ? port->read_total_timeout : port->write_total_timeout;
    // The cache is updated only after SetCommTimeouts succeeds, so it always matches what the
    // driver holds.
    if (wanted == in_place) return true;
    COMMTIMEOUTS to;
    if (!GetCommTimeouts(port->handle, &to)) return false;
    (read ? to.ReadTotalTimeoutConstant : to.WriteTotalTimeoutConstant) = wanted;
    if (!SetCommTimeouts(port->handle, &to)) return false;
    in_place = wanted;
    return true;
}

// Errors of a port whose device was unplugged or went away.
bool is_removal(DWORD error) {
    // Read and write report these as SERIAL_ERR_GONE rather than a plain write or I/O error.
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND ||
           error == ERROR_DEVICE_REMOVED || error == ERROR_GEN_FAILURE ||
           error == ERROR_OPERATION_ABORTED || error == ERROR_DEVICE_NOT_CONNECTED;
}

} // namespace

const char SERIAL_NOTE_SOURCE[] = "serial_win";

SerialShared &serial_shared_of(serial_port *port) {
    return port->shared;
}

serial_port *serial_port_new() {
    return new serial_port;
}

// Deinit runs first so the kept handle is closed before the object is deleted; its notes go to a
// local list nobody reads.
void serial_port_free(serial_port *port) {
    serial_notes_t unread;
    serial_port_deinit(port, &unread);
    delete port;
}

int serial_port_init(serial_port *, serial_notes_t *notes) {
    notes->add('I', "Serial subsystem initialized");
    return SERIAL_OK;
}

// Closes any kept handle, not only an open port's, and marks the state closed; a null port only
// gets the note.
void serial_port_deinit(serial_port *port, serial_notes_t *notes) {
    if (port) {
        std::lock_guard<std::mutex> lock(port->shared.mutex);
        release_handle_locked(port);
        port->shared.closed();
    }
    notes->add('I', "Serial subsystem deinitialized");
}

int serial_port_open(serial_port *port, const char *path, const serial_config_t *config,
                     serial_notes_t *notes) {
    if (!path || !port) return SERIAL_ERR_ARG;
    // strnlen reads at most one character past the limit: a name of exactly SERIAL_PORT_NAME_MAX
    // characters passes, a longer one fails with the system's name-too-long number before the
    // mutex is taken.
    size_t len = strnlen(path, SERIAL_PORT_NAME_MAX + 1);
    if (len > SERIAL_PORT_NAME_MAX) {
        notes->add('E', "Failed to open %s: error %lu", path,
                   static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
        return SERIAL_ERR_ARG;
    }
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    const serial_config_t &cfg = config ? *config : SERIAL_DEFAULT_CONFIG;
    // A kept handle for the same name is emptied and reused without opening the device again or
    // running configure.
    if (port->handle != INVALID_HANDLE_VALUE) {
        if (strcmp(port->handle_port_name, path) == 0) {
            notes->add('I', "Reusing handle for %s", path);
            PurgeComm(port->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
            port->shared.opened(path, len, cfg);
            return SERIAL_OK;
        }
        notes->add('W', "Closing %s to open %s", port->handle_port_name, path);
        release_handle_locked(port);
        port->shared.closed();
    }

    // OPENING covers CreateFile and configure; each failure below sets the state back to CLOSED.
    port->shared.state = SERIAL_STATE_OPENING;
    // "COM10" and above only open through the device namespace.
    char device[SERIAL_PORT_NAME_MAX + 5];
    if (strncmp(path, "\\\\.\\", 4) != 0 && strncmp(path, "COM", 3) == 0)
        snprintf(device, sizeof device, "\\\\.\\%s", path);
    else
        snprintf(device, sizeof device, "%s", path);
    // Share mode 0 opens the port exclusively, and without the overlapped flag each read and write
    // waits in the call until its time-outs end it.
    HANDLE h =
        CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        notes->add('E', "Failed to open %s: error %lu", path,
                   static_cast<unsigned long>(GetLastError()));
        port->shared.state = SERIAL_STATE_CLOSED;
        return SERIAL_ERR_OPEN;
    }
    int rc = configure(port, h, cfg, notes);
    // The fresh handle is closed rather than kept, so port->handle stays invalid after a failed
    // open.
    if (rc != SERIAL_OK) {
        CloseHandle(h);
        port->shared.state = SERIAL_STATE_CLOSED;
        return rc;
    }
    port->handle = h;
    memcpy(port->handle_port_name, path, len + 1);
    port->shared.opened(path, len, cfg);
    notes->add('I', "Opened %s at %d baud", path, cfg.baudrate);
    return SERIAL_OK;
}

// Leaves the handle open for a later open of the same name; only the state goes to closed.
int serial_port_close(serial_port *port, serial_notes_t *notes) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    // Output is flushed first so what was written goes out before the purge discards the queues.
    FlushFileBuffers(port->handle);
    PurgeComm(port->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    port->shared.closed();
    notes->add('I', "Port closed (handle kept)");
    return SERIAL_OK;
}

namespace {

// The failure's number and text in *out, and its number as the last error.
int failed(DWORD error, int result, SysError *out) {
    if (out) {
        out->set_system(static_cast<int>(error));
        out->code = result;
    }
    SetLastError(error);
    return result;
}

} // namespace

int serial_port_write(serial_port *port, const uint8_t *data, uint16_t len, int timeout_ms,
                      serial_notes_t *notes, SysError *error_out) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!data || len == 0) return SERIAL_ERR_ARG;
    // The driver ends a write that the device does not take within the call's time-out.
    if (!set_total_timeout(port, false, timeout_ms))
        return failed(GetLastError(), SERIAL_ERR_WRITE, error_out);
    DWORD written = 0;
    if (!WriteFile(port->handle, data, len, &written, nullptr)) {
        DWORD error = GetLastError();
        notes->add('E', "WriteFile failed: %lu", static_cast<unsigned long>(error));
        return failed(error, is_removal(error) ? SERIAL_ERR_GONE : SERIAL_ERR_WRITE, error_out);
    }
    // A short count means the write constant ran out, reported as ERROR_TIMEOUT. Example: 40 of 64
    // bytes gives "Incomplete write: 40 of 64 bytes" and SERIAL_ERR_WRITE.
    if (written != len) {
        notes->add('E', "Incomplete write: %lu of %u bytes", static_cast<unsigned long>(written),
                   static_cast<unsigned>(len));
        return failed(ERROR_TIMEOUT, SERIAL_ERR_WRITE, error_out);
    }
    return SERIAL_OK;
}

int serial_port_read(serial_port *port, uint8_t *buffer, uint16_t size, int timeout_ms,
                     serial_notes_t *notes, SysError *error_out) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    // Unlike the write, a failure to set the time-out does not stop the read; it runs with the
    // constant already in place.
    set_total_timeout(port, true, timeout_ms);
    DWORD got = 0;
    // A read whose time-out runs out with nothing received succeeds with 0 bytes, and
    // ERROR_TIMEOUT is mapped to 0 as well, so the result is a byte count.
    if (!ReadFile(port->handle, buffer, size, &got, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_TIMEOUT) return 0;
        notes->add('E', "ReadFile failed: %lu", static_cast<unsigned long>(error));
        return failed(error, is_removal(error) ? SERIAL_ERR_GONE : SERIAL_ERR_IO, error_out);
    }
    return static_cast<int>(got);
}

// rx and tx each add their own clear and abort flags; asking for neither returns SERIAL_OK without
// a system call.
int serial_port_flush(serial_port *port, bool rx, bool tx, serial_notes_t *notes) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    DWORD flags = 0;
    if (rx) flags |= PURGE_RXCLEAR | PURGE_RXABORT;
    if (tx) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    if (flags == 0) return SERIAL_OK;
    if (!PurgeComm(port->handle, flags)) {
        notes->add('E', "PurgeComm failed: %lu", static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_IO;
    }
    return SERIAL_OK;
}

// ClearCommError also clears the port's error flags; the result is the byte count in the driver's
// input queue.
int serial_bytes_available(serial_port *port) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(port->handle, &errors, &stat)) return SERIAL_ERR_IO;
    return static_cast<int>(stat.cbInQue);
}

int serial_port_set_cts_flow(serial_port *port, bool enable, serial_notes_t *notes) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    // Tests the handle, not the open state, so this also works on a handle kept after a close. A
    // fresh open's configure turns CTS flow off again; a reuse keeps it.
    if (port->handle == INVALID_HANDLE_VALUE) return SERIAL_ERR_NOT_OPEN;
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->handle, &dcb)) {
        notes->add('E', "GetCommState failed: %lu", static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    dcb.fOutxCtsFlow = enable ? TRUE : FALSE;
    if (!SetCommState(port->handle, &dcb)) {
        notes->add('E', "SetCommState failed: %lu", static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_CONFIG;
    }
    notes->add('I', "CTS flow control %s", enable ? "enabled" : "disabled");
    return SERIAL_OK;
}

// The two name filters are ignored. Walks the present Ports-class devices and takes the port from
// the friendly name's parentheses: "USB Serial Device (COM7)" gives port COM7 and the whole text
// as description.
int serial_port_list(const char *, const char *, serial_port_info_t *ports, int max_ports,
                     serial_notes_t *notes) {
    if (!ports || max_ports <= 0) return SERIAL_ERR_ARG;
    HDEVINFO set = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        notes->add('E', "SetupDiGetClassDevs failed: %lu",
                   static_cast<unsigned long>(GetLastError()));
        return SERIAL_ERR_IO;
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
        // A device skipped by the length check leaves this entry zeroed and count unchanged, so
        // the next device fills it.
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
    return static_cast<int>(count);
}
