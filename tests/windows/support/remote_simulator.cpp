// The simulated VCI and boot loader for the Windows suite: vci-sim runs as a Linux process
// beside Wine and is driven over its control connection (vci-sim --control). Same interfaces
// as the in-process simulator, so the shared tests run unchanged.
#include "sim_boot.h"
#include "vci_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "control/sim_control_codec.h"
#include "control/sim_control_server.h"
#include "test_support.h"
#include "win_test_support.h"

namespace vcisim {

namespace {

// One vci-sim process and its control connection.
class Control {
  public:
    // Starts a vci-sim process in control mode on a fresh loopback address, connects to its
    // control port, and drives it with a line protocol. Each command is one line, and the
    // simulator answers with zero or more data lines ending in a line that starts with "ok" or
    // "fail". Simulator::Impl and BootLoader::Impl are each a Control of their own, so every
    // Simulator or BootLoader owns its own process and connection. Their methods build commands
    // with the codec's encoders and parse replies with its decoders. control stays INVALID_SOCKET
    // when spawning or connecting fails, and call then answers "fail no simulator" without sending
    // anything.
    SOCKET control = INVALID_SOCKET;
    // Keeps received bytes beyond the current line, so a recv that brings several lines or half a
    // line keeps the rest for the next read_line.
    LineBuffer lines;

    // Starts vci-sim on its own control address and connects to it.
    Control() {
        WSADATA data;
        // Winsock counts its startups, so every Control pairs this with the WSACleanup in its
        // destructor.
        WSAStartup(MAKEWORD(2, 2), &data);
        std::string addr = testsupport::unique_loopback();
        std::string cmd = "\"" + std::string(VCI_SIM_PATH) + "\" --control " + addr;
        // On failure the constructor returns with no socket, and every call after that fails.
        if (!testsupport::spawn_linux_process(cmd)) {
            ADD_FAILURE() << "cannot start " << cmd;
            return;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(CONTROL_PORT);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            // connect fails until the simulator listens, so each attempt uses a new socket, and a
            // failed one is closed before a 20 ms pause; the attempts stop after 10 s.
            if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
                // No command waits longer than this for its answer.
                DWORD wait_ms = 60000;
                // On Windows SO_RCVTIMEO takes a DWORD in milliseconds; a recv that times out
                // returns an error, and call reports "fail simulator gone".
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&wait_ms),
                           sizeof wait_ms);
                control = s;
                return;
            }
            closesocket(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no control connection to the simulator on " << addr;
    }

    // Hanging up ends the simulator process.
    ~Control() {
        if (control != INVALID_SOCKET) closesocket(control);
        WSACleanup();
    }

    bool read_line(std::string &line) {
        // recv runs only when no complete line is buffered; 0 (closed) or a negative value (error
        // or timeout) ends reading.
        while (!lines.next(line)) {
            char chunk[65536];
            int n = recv(control, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            lines.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // Sends one command; the lines before its reply go to *lines. The reply line, or "fail"
    // when the simulator is gone.
    std::string call(const std::string &command, std::vector<std::string> *lines = nullptr) {
        if (control == INVALID_SOCKET) return "fail no simulator";
        std::string text = command + "\n";
        if (send(control, text.data(), static_cast<int>(text.size()), 0) !=
            static_cast<int>(text.size()))
            return "fail send";
        std::string line;
        while (read_line(line)) {
            // Only the prefix is compared, so any line that begins with "ok" or "fail" ends the
            // reply; every other line is data.
            if (line.compare(0, 2, "ok") == 0 || line.compare(0, 4, "fail") == 0) return line;
            if (lines) lines->push_back(line);
        }
        return "fail simulator gone";
    }

    // Data lines are discarded here; use call with a list to keep them.
    bool ok(const std::string &command) { return call(command).compare(0, 2, "ok") == 0; }

    // A field of a reply: "value=12" in "ok value=12".
    static std::string reply_field(const std::string &reply, const std::string &name) {
        return word_value(split_words(reply), name);
    }

    // A load command for a file, named by its Linux path: a Windows path (a drive letter)
    // is translated through Wine. False with the simulator's reason in `error`.
    bool load(const char *command, const std::string &path, std::string &error) {
        std::string file = path;
        // A second character ':' marks a Windows path such as "C:\x", which is translated;
        // "/tmp/x" is sent unchanged.
        if (path.size() > 1 && path[1] == ':') file = testsupport::linux_path(path);
        // The path goes as hex so that one with spaces stays a single word of the command.
        std::string reply = call(std::string(command) +
                                 " path=" + to_hex(std::vector<uint8_t>(file.begin(), file.end())));
        if (reply.compare(0, 2, "ok") == 0) return true;
        std::vector<uint8_t> text;
        from_hex(reply_field(reply, "error"), text);
        error.assign(text.begin(), text.end());
        // With no decodable error field, the whole reply line becomes the reason.
        if (error.empty()) error = reply;
        return false;
    }

    unsigned long value(const std::string &command) {
        // The value field is decimal; when it is missing or unreadable, strtoul gives 0.
        return strtoul(reply_field(call(command), "value").c_str(), nullptr, 10);
    }
};

} // namespace

// Empty subclasses, so that each public class owns a full Control of its own.
struct Simulator::Impl : Control {};
struct BootLoader::Impl : Control {};

Simulator::Simulator() : impl_(new Impl) {}
Simulator::~Simulator() = default;

bool Simulator::start(const std::string &addr, uint16_t port) {
    return impl_->ok("start addr=" + addr + " port=" + std::to_string(port));
}

bool Simulator::start_relay(const std::string &addr, RelayCert cert, uint16_t port) {
    return impl_->ok("start_relay addr=" + addr + " cert=" + std::to_string(int(cert)) +
                     " port=" + std::to_string(port));
}

void Simulator::stop() {
    impl_->ok("stop");
}

void Simulator::arm(uint8_t cmd, const Fault &fault) {
    // EXPECT_TRUE fails the test when the simulator rejects the fault; stop and clear_faults
    // ignore their replies.
    EXPECT_TRUE(impl_->ok("arm cmd=" + std::to_string(cmd) + " " + encode_fault(fault)));
}

void Simulator::clear_faults() {
    impl_->ok("clear_faults");
}

DeviceState Simulator::state() {
    DeviceState st;
    // The decoder gets the whole reply line, "ok" included.
    EXPECT_TRUE(decode_state(impl_->call("state"), st));
    return st;
}

void Simulator::set_state(const DeviceState &s) {
    EXPECT_TRUE(impl_->ok("set_state " + encode_state(s)));
}

DeviceRecord Simulator::record() {
    DeviceRecord r;
    EXPECT_TRUE(decode_record(impl_->call("record"), r));
    return r;
}

bool Simulator::inject_rx(uint16_t channel, const RxFrame &frame) {
    return impl_->ok("inject_rx channel=" + std::to_string(channel) + " " + encode_rx(frame));
}

bool Simulator::set_loopback(uint16_t channel, bool on) {
    return impl_->ok("set_loopback channel=" + std::to_string(channel) +
                     " on=" + std::to_string(on ? 1 : 0));
}

std::vector<Request> Simulator::requests() {
    std::vector<std::string> lines;
    std::vector<Request> out;
    // Each data line before "ok" is one request; a failed reply gives an empty list.
    if (impl_->call("requests", &lines).compare(0, 2, "ok") != 0) return out;
    for (const std::string &l : lines) {
        Request r;
        EXPECT_TRUE(decode_request(l, r)) << l;
        out.push_back(r);
    }
    return out;
}

void Simulator::clear_requests() {
    impl_->ok("clear_requests");
}

bool Simulator::wait_requests(size_t n, uint32_t timeout_ms) {
    // The simulator itself waits, but the 60 s receive limit still applies, so a longer timeout_ms
    // ends as "fail simulator gone".
    return impl_->ok("wait_requests n=" + std::to_string(n) + " ms=" + std::to_string(timeout_ms));
}

int Simulator::connections_accepted() {
    return static_cast<int>(impl_->value("connections_accepted"));
}

bool Simulator::client_connected() {
    return impl_->value("client_connected") != 0;
}

uint16_t Simulator::port() {
    return static_cast<uint16_t>(impl_->value("port"));
}

bool Simulator::load_vehicle(const std::string &path, std::string &error) {
    return impl_->load("load_vehicle", path, error);
}

bool Simulator::load_replay(const std::string &path, std::string &error) {
    return impl_->load("load_replay", path, error);
}

std::vector<uint8_t> Simulator::ecu_image(const std::string &ecu) {
    std::vector<uint8_t> image;
    std::string reply =
        impl_->call("ecu_image ecu=" + to_hex(std::vector<uint8_t>(ecu.begin(), ecu.end())));
    // The ECU name is sent as hex, in the same way as load paths.
    EXPECT_TRUE(from_hex(Impl::reply_field(reply, "image"), image)) << reply;
    return image;
}

bool Simulator::serve_pty_at(const std::string &link) {
    return impl_->ok("serve_pty link=" + link);
}

BootLoader::BootLoader() : impl_(new Impl) {}
BootLoader::~BootLoader() = default;

bool BootLoader::start(const std::string &addr, bool tcp) {
    return impl_->ok("boot_start addr=" + addr + " tcp=" + (tcp ? "1" : "0"));
}

void BootLoader::stop() {
    impl_->ok("boot_stop");
}

void BootLoader::arm(const BootFault &fault) {
    EXPECT_TRUE(impl_->ok("boot_arm " + encode_boot_fault(fault)));
}

void BootLoader::clear_faults() {
    impl_->ok("boot_clear_faults");
}

BootState BootLoader::state() {
    BootState st;
    EXPECT_TRUE(decode_boot_state(impl_->call("boot_state"), st));
    return st;
}

void BootLoader::set_state(const BootState &s) {
    EXPECT_TRUE(impl_->ok("boot_set_state " + encode_boot_state(s)));
}

BootRecord BootLoader::record() {
    BootRecord r;
    EXPECT_TRUE(decode_boot_record(impl_->call("boot_record"), r));
    return r;
}

std::vector<uint8_t> BootLoader::flash(uint32_t address, size_t size) {
    std::vector<uint8_t> bytes;
    // Address and size go as decimal; the bytes come back hex-encoded in the "bytes" field.
    std::string reply = impl_->call("boot_flash address=" + std::to_string(address) +
                                    " size=" + std::to_string(size));
    EXPECT_TRUE(from_hex(Control::reply_field(reply, "bytes"), bytes));
    return bytes;
}

} // namespace vcisim
