#include "control/sim_control_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "control/sim_control_codec.h"
#include "vci_sim.h"

namespace vcisim {

namespace {

// A line-based connection: reads lines, writes replies.
class LineConnection {
  public:
    explicit LineConnection(int fd) : fd_(fd) {}
    ~LineConnection() { close(fd_); }

    // False when the peer closed.
    bool read_line(std::string &line) {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void write(const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

// The value of field `name` in the command's words, or "".
std::string field(const std::vector<std::string> &words, const std::string &name) {
    for (const std::string &w : words)
        if (w.compare(0, name.size() + 1, name + "=") == 0) return w.substr(name.size() + 1);
    return "";
}

unsigned long number(const std::vector<std::string> &words, const std::string &name) {
    return strtoul(field(words, name).c_str(), nullptr, 10);
}

// Runs one command; the reply line, without its newline.
std::string run(Simulator &sim, const std::string &line, LineConnection &out) {
    std::vector<std::string> words = split_words(line);
    if (words.empty()) return "fail empty";
    const std::string &cmd = words[0];
    auto result = [](bool ok) { return std::string(ok ? "ok" : "fail"); };
    if (cmd == "start")
        return result(
            sim.start(field(words, "addr"), static_cast<uint16_t>(number(words, "port"))));
    if (cmd == "start_relay")
        return result(sim.start_relay(field(words, "addr"),
                                      static_cast<RelayCert>(number(words, "cert")),
                                      static_cast<uint16_t>(number(words, "port"))));
    if (cmd == "stop") {
        sim.stop();
        return "ok";
    }
    if (cmd == "arm") {
        Fault f;
        if (!decode_fault(line, f)) return "fail bad fault";
        sim.arm(static_cast<uint8_t>(number(words, "cmd")), f);
        return "ok";
    }
    if (cmd == "clear_faults") {
        sim.clear_faults();
        return "ok";
    }
    if (cmd == "state") return "ok " + encode_state(sim.state());
    if (cmd == "set_state") {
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
    if (cmd == "serve_pty") return result(sim.serve_pty_at(field(words, "link")));
    return "fail unknown command " + cmd;
}

} // namespace

int run_control(const std::string &addr, uint16_t port) {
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
    int fd = poll(&p, 1, 30000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (fd < 0) return 1;
    LineConnection conn(fd);
    Simulator sim;
    std::string line;
    while (conn.read_line(line))
        conn.write(run(sim, line, conn) + "\n");
    sim.stop();
    return 0;
}

} // namespace vcisim
