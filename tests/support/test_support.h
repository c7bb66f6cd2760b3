// Shared helpers of the test programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A loopback address no other test process uses (127.A.B.C from the pid and a counter).
std::string unique_loopback();

// Whether the library of this system has a BLE layer to test.
bool system_has_ble();

#if defined(__has_feature)
#define TESTSUPPORT_HAS_FEATURE(x) __has_feature(x)
#else
#define TESTSUPPORT_HAS_FEATURE(x) 0
#endif

// The address sanitizer's runtime stops on forced unwinding (its stack unpoisoning trips its
// own sigaltstack check), so threads that are cancelled or exit inside a call are left to
// the other builds.
inline constexpr bool FORCED_UNWINDING =
#if defined(__SANITIZE_ADDRESS__) || TESTSUPPORT_HAS_FEATURE(address_sanitizer)
    false;
#else
    true;
#endif

// ThreadSanitizer's runtime delivers signals itself and keeps a signal blocked inside its
// handler whatever SA_NODEFER says, so a host's signal set-up is not the kernel's there.
inline constexpr bool KERNEL_SIGNALS =
#if defined(__SANITIZE_THREAD__) || TESTSUPPORT_HAS_FEATURE(thread_sanitizer)
    false;
#else
    true;
#endif

// True inside the private network namespace that scripts/test creates.
bool in_test_netns();

// The per-process XDG_CONFIG_HOME that test_main created.
std::string config_home();
// Writes its j2534.json with one current device: serial number and, when given, its address.
void write_current_device(const std::string &sn, const std::string &ip = "");

std::string read_file(const std::string &path);
// n bytes of a seeded pseudo-random sequence: the same seed gives the same bytes.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed);
// Makes one directory; false when it cannot (an existing one included).
bool make_dir(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::vector<std::string> split_lines(const std::string &text);

// "0x%X - %s" with the system's number and text for a connection that timed out, and for
// one the peer reset, as the library reports them (110 and 104 on Linux, 10060 and 10054 on
// Windows, with the system's own texts).
std::string timed_out_text();
std::string reset_text();

// A TCP listener that never accepts: connects complete and nothing is ever answered.
class SilentListener {
  public:
    SilentListener(const std::string &addr, uint16_t port);
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    bool listening() const { return socket_ != -1; }

  private:
    intptr_t socket_ = -1;
};

// Removes the "<timestamp> " prefix of a log line ("  5 I pt_lib ..." -> "I pt_lib ...").
std::string strip_timestamp(const std::string &line);

// A new pseudo-terminal: its master descriptor (close-on-exec), or -1; *slave gets the path
// of its slave side.
int open_pty(std::string *slave);

// Runs fn on its own thread. A call still blocked after 3 s on the FIFO is released by
// opening and closing the FIFO's other end, and counts as blocked.
bool runs_without_blocking(const std::string &fifo, const std::function<void()> &fn);

// Threads of this process now, not counting those that have ended nor an in-process
// simulator's (named "vci-sim").
int thread_count();

} // namespace testsupport
