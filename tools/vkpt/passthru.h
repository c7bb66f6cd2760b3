// The library as a host sees it: loaded with dlopen, exports resolved by name, and guards that
// close what was opened on every path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <j2534vk/j2534vk.h>

namespace vkpt {

enum ExitCode {
    EXIT_OK = 0,
    EXIT_CALL_FAILED = 1, // a library call answered an error
    EXIT_USAGE = 2,       // bad command line or input
    EXIT_LIBRARY = 3,     // library not loadable or an export missing
    EXIT_NO_ANSWER = 4,   // the vehicle did not answer (in time)
    EXIT_NEGATIVE = 5,    // the ECU answered with a negative response
    EXIT_INTERRUPTED = 130,
};

// Ends a command: `message` is the one line printed on standard error (without "vkpt: ").
// For failed library calls `call`, `status` and `text` are set as well.
struct Failure : std::runtime_error {
    Failure(int code, const std::string &message) : std::runtime_error(message), exit_code(code) {}
    int exit_code;
    std::string call;
    int32_t status = 0;
    std::string text;
};

constexpr char LIBRARY_NAME[] = "libj2534vk_v04_04.so";
constexpr char LIBRARY_NAME_LP64[] = "libj2534vk_v04_04_lp64.so";

// The existing files named `name` in the installed library folder beside the program, then in
// the build tree around it.
std::vector<std::string> library_files(const std::string &name);

struct Api {
    decltype(&PassThruOpen) Open = nullptr;
    decltype(&PassThruClose) Close = nullptr;
    decltype(&PassThruConnect) Connect = nullptr;
    decltype(&PassThruDisconnect) Disconnect = nullptr;
    decltype(&PassThruReadMsgs) ReadMsgs = nullptr;
    decltype(&PassThruWriteMsgs) WriteMsgs = nullptr;
    decltype(&PassThruStartMsgFilter) StartMsgFilter = nullptr;
    decltype(&PassThruReadVersion) ReadVersion = nullptr;
    decltype(&PassThruGetLastError) GetLastError = nullptr;
    decltype(&PassThruIoctl) Ioctl = nullptr;
    decltype(&PassThruStatus) Status = nullptr; // our extension; may be missing
    decltype(&PassThruScanForDevices) ScanForDevices = nullptr;
    decltype(&PassThruGetNextDevice) GetNextDevice = nullptr;
    // Service exports, resolved when a command needs them.
    decltype(&::OtaUpdate) OtaUpdate_ = nullptr;
    decltype(&::ConfigRead) ConfigRead_ = nullptr;
    decltype(&::ConfigWrite) ConfigWrite_ = nullptr;
    decltype(&::ConfigReset) ConfigReset_ = nullptr;
    decltype(&::ConfigReboot) ConfigReboot_ = nullptr;
    decltype(&::StartBoot) StartBoot_ = nullptr;
    decltype(&::BootAbout) BootAbout_ = nullptr;
    decltype(&::BootWriteFlash) BootWriteFlash_ = nullptr;

    std::string path; // what was loaded
};

// Loads the library: `path` when not empty, else the one of the build tree beside this
// program, else the installed one. Throws Failure(EXIT_LIBRARY) when it cannot.
Api load_library(const std::string &path);

// Throws Failure(EXIT_CALL_FAILED) naming the call, the status and the last-error text when
// status is not STATUS_NOERROR.
void check(const Api &api, const char *call, int32_t status);

// Throws Failure(EXIT_LIBRARY) when the library lacks the export `name`.
template <class F> void need(F fn, const char *name) {
    if (!fn) throw Failure(EXIT_LIBRARY, std::string("the library has no export ") + name);
}

// Our results go to out(), the original standard output. The library prints its own lines to
// standard output while no log file is open; after this they go to standard error when
// `verbose`, else to a temporary file that failures are explained from, so results stay
// parseable.
void separate_library_output(bool verbose);
FILE *out();
// What the library printed while it was not shown.
std::string library_console();
// The device identifier of the last successful open; -1 before one.
int last_opened_slot();

// Throws Failure(EXIT_INTERRUPTED) once SIGINT or SIGTERM arrived.
void check_interrupt();
bool interrupted();
void install_signal_handlers();
// A long write to the VCI that a first Ctrl-C must not cut short: the first says so at once
// and the work goes on; a second stops at once with EXIT_INTERRUPTED, saying what state the
// VCI is left in. Set for the duration of the call, cleared after it.
enum LongWrite { LONG_WRITE_NONE, LONG_WRITE_FLASH, LONG_WRITE_OTA };
void set_long_write(LongWrite what);

class Device {
  public:
    // An empty name opens the configuration's current device.
    Device(const Api &api, const std::string &name);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    uint32_t id() const { return id_; }
    void close();                               // checked close for the normal path
    void closed_by_library() { open_ = false; } // after an update, reset or restart

  private:
    const Api &api_;
    uint32_t id_ = 0;
    bool open_ = false;
};

class Channel {
  public:
    Channel(const Api &api, const Device &dev, uint32_t protocol, uint32_t flags, uint32_t baud);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    uint32_t id() const { return id_; }
    uint32_t protocol() const { return protocol_; }
    void disconnect(); // checked disconnect for the normal path

  private:
    const Api &api_;
    uint32_t id_ = 0;
    uint32_t protocol_;
    bool open_ = false;
};

} // namespace vkpt
