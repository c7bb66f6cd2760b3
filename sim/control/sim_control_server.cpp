/*
 * Serves the simulator and its boot loader to a test in another process over one TCP connection.
 * run_control accepts a single connection, creates one Simulator and one BootLoader for it, and
 * answers each received line with one reply line built by run. Commands starting with boot_ go on
 * to run_boot. Every reply starts with ok or fail, and record contents use the codec's name=value
 * form, so a set_state line carries the same fields a state reply returns.
 */
#include "control/sim_control_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "control/sim_control_codec.h"
#include "sim_boot.h"
#include "vci_sim.h"

namespace vcisim {

namespace {

// A line-based connection: reads lines, writes replies.
class LineConnection {
  public:
    // Takes ownership of the socket; the destructor closes it.
    explicit LineConnection(int fd) : fd_(fd) {}
    ~LineConnection() { close(fd_); }

    // False when the peer closed.
    bool read_line(std::string &line) {
        // A line already buffered is returned without a recv; otherwise 64 KiB chunks are read
        // until one newline has arrived.
        while (!lines_.next(line)) {
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // 0 means the peer closed and a negative value is an error; both end the session.
            if (n <= 0) return false;
            lines_.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    void write(const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            // With MSG_NOSIGNAL, a write to a closed peer returns an error instead of raising
            // SIGPIPE, which would end the process. A partial send continues from at.
            ssize_t n = send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            // Gives up without a report; the following read_line then sees the closed peer and
            // ends the loop.
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    LineBuffer lines_;
};

// A number field of a command; 0 when it is missing.
unsigned long number(const std::vector<std::string> &words, const std::string &name) {
    // Base 10 only; a missing word gives strtoul("") and so 0.
    return strtoul(word_value(words, name).c_str(), nullptr, 10);
}

// The boot loader's commands: boot_start, boot_stop, boot_state, boot_set_state, boot_arm,
// boot_clear_faults, boot_record and boot_flash.
std::string run_boot(BootLoader &loader, const std::vector<std::string> &words,
                     const std::string &line) {
    // run only calls this with a non-empty word list.
    const std::string &cmd = words[0];
    if (cmd == "boot_start")
        return loader.start(word_value(words, "addr"), number(words, "tcp") != 0) ? "ok" : "fail";
    if (cmd == "boot_stop") {
        loader.stop();
        return "ok";
    }
    if (cmd == "boot_state") return "ok " + encode_boot_state(loader.state());
    if (cmd == "boot_set_state") {
        // Starts from the current state, so the line only needs the fields that change.
        BootState st = loader.state();
        if (!decode_boot_state(line, st)) return "fail bad state";
        loader.set_state(st);
        return "ok";
    }
    if (cmd == "boot_arm") {
        BootFault f;
        // Fields the line omits keep the default-constructed fault's values.
        if (!decode_boot_fault(line, f)) return "fail bad fault";
        loader.arm(f);
        return "ok";
    }
    if (cmd == "boot_clear_faults") {
        loader.clear_faults();
        return "ok";
    }
    if (cmd == "boot_record") return "ok " + encode_boot_record(loader.record());
    if (cmd == "boot_flash")
        return "ok bytes=" + to_hex(loader.flash(static_cast<uint32_t>(number(words, "address")),
                                                 number(words, "size")));
    return "fail unknown command " + cmd;
}

// Runs one command; the reply line, without its newline.
std::string run(Simulator &sim, BootLoader &loader, const std::string &line, LineConnection &out) {
    std::vector<std::string> words = split_words(line);
    if (words.empty()) return "fail empty";
    const std::string &cmd = words[0];
    // Compares only the first five characters, so every boot_ word, known or not, is answered by
    // run_boot.
    if (cmd.compare(0, 5, "boot_") == 0) return run_boot(loader, words, line);
    auto result = [](bool ok) { return std::string(ok ? "ok" : "fail"); };
    if (cmd == "start")
        return result(
            sim.start(word_value(words, "addr"), static_cast<uint16_t>(number(words, "port"))));
    if (cmd == "start_relay")
        return result(sim.start_relay(word_value(words, "addr"),
                                      static_cast<RelayCert>(number(words, "cert")),
                                      static_cast<uint16_t>(number(words, "port"))));
    if (cmd == "stop") {
        sim.stop();
        return "ok";
    }
    if (cmd == "arm") {
        Fault f;
        if (!decode_fault(line, f)) return "fail bad fault";
        // Fault has no cmd field, so decode_fault ignores the cmd word, which is read here
        // separately.
        sim.arm(static_cast<uint8_t>(number(words, "cmd")), f);
        return "ok";
    }
    if (cmd == "clear_faults") {
        sim.clear_faults();
        return "ok";
    }
    if (cmd == "state") return "ok " + encode_state(sim.state());
    if (cmd == "set_state") {
        // As with boot_set_state, unnamed fields keep their current values.
        DeviceState st = sim.state();
        if (!decode_state(line, st)) return "fail bad state";
        sim.set_state(st);
        return "ok";
    }
    if (cmd == "record") return "ok " + encode_record(sim.record());
    if (cmd == "inject_rx") {
        RxFrame f;
        if (!decode_rx(line, f)) return "fail bad frame";
        return result(sim.inject_rx(static_cast<uint16_t>(number(words, "channel")), f));
    }
    if (cmd == "set_loopback")
        return result(sim.set_loopback(static_cast<uint16_t>(number(words, "channel")),
                                       number(words, "on") != 0));
    if (cmd == "requests") {
        std::string lines;
        for (const Request &r : sim.requests())
            lines += "req " + encode_request(r) + "\n";
        // The req lines are written before run returns, and run_control then writes the final ok,
        // so a client reads req lines until it sees ok.
        out.write(lines);
        return "ok";
    }
    if (cmd == "clear_requests") {
        sim.clear_requests();
        return "ok";
    }
    if (cmd == "wait_requests")
        return result(
            sim.wait_requests(number(words, "n"), static_cast<uint32_t>(number(words, "ms"))));
    if (cmd == "connections_accepted")
        return "ok value=" + std::to_string(sim.connections_accepted());
    if (cmd == "client_connected") return "ok value=" + std::to_string(sim.client_connected());
    if (cmd == "port") return "ok value=" + std::to_string(sim.port());
    if (cmd == "serve_pty") return result(sim.serve_pty_at(word_value(words, "link")));
    if (cmd == "load_vehicle" || cmd == "load_replay") {
        // Paths and errors travel as hex: they may hold spaces.
        std::vector<uint8_t> path;
        // A missing path word gives "", which decodes to an empty path.
        if (!from_hex(word_value(words, "path"), path)) return "fail bad path";
        std::string error, file(path.begin(), path.end());
        bool ok =
            cmd == "load_vehicle" ? sim.load_vehicle(file, error) : sim.load_replay(file, error);
        return ok ? "ok" : "fail error=" + to_hex(std::vector<uint8_t>(error.begin(), error.end()));
    }
    if (cmd == "ecu_image") {
        std::vector<uint8_t> ecu;
        if (!from_hex(word_value(words, "ecu"), ecu)) return "fail bad name";
        // The ECU name arrives as hex for the same reason as paths; the image goes back as hex.
        return "ok image=" + to_hex(sim.ecu_image(std::string(ecu.begin(), ecu.end())));
    }
    return "fail unknown command " + cmd;
}

} // namespace

int run_control(const std::string &addr, uint16_t port) {
    // SOCK_CLOEXEC keeps the listening socket out of any child process started later.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0) {
        if (listener >= 0) close(listener);
        return 1;
    }
    pollfd p{listener, POLLIN, 0};
    // Waits at most 30000 ms; a timeout or poll error gives fd -1, and the function returns 1.
    int fd = poll(&p, 1, 30000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // The listener is closed right after the accept, so a second client cannot connect.
    close(listener);
    if (fd < 0) return 1;
    LineConnection conn(fd);
    // Both are created only after a client has arrived and live only for this session.
    Simulator sim;
    BootLoader loader;
    std::string line;
    while (conn.read_line(line))
        conn.write(run(sim, loader, line, conn) + "\n");
    sim.stop();
    loader.stop();
    return 0;
}

} // namespace vcisim
