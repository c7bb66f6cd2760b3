// A peer that misbehaves on command: it pumps bytes between the library's end of a link (an
// accepted TCP connection or a pseudo-terminal's master) and the simulated VCI, and treats the
// bytes toward the library as its mode says.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class HostilePeer {
  public:
    enum Mode {
        PASS,         // every byte as it comes
        STOP_READING, // takes nothing more from the library
        TRICKLE,      // the VCI's bytes one every 300 ms
        VANISH,       // half of the VCI's next chunk, then gone (TCP reset, pty master closed)
        GARBAGE,      // the VCI's answers replaced by noise and half a frame
    };
    static constexpr int TRICKLE_MS = 300;

    // Listens on addr:port (with a small receive buffer, so that a library that keeps writing
    // fills it soon) and, once the library connects, connects to the VCI at vci_addr:port.
    bool listen(const std::string &addr, uint16_t port, const std::string &vci_addr);
    // Pumps between the master of a pseudo-terminal and a descriptor the VCI is served on; takes
    // both.
    void pump(int pty_master, int vci_fd);
    void set(Mode m) { mode_.store(m); }
    ~HostilePeer();

  private:
    void run();
    void vanish();

    std::atomic<Mode> mode_{PASS};
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    uint16_t port_ = 0;
    std::string vci_addr_;
    int host_ = -1;
    int vci_ = -1;
    bool host_is_socket_ = false;
    std::thread thread_;
};

} // namespace testsupport
