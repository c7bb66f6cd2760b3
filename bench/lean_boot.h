// A lean boot loader for the flashing figures: one thread for UDP, one for TCP, a blocking
// receive and one send per packet, every answer prebuilt. It learns its answers once from a
// simulated boot loader (called in-process, not served), keyed by the packet's 18-byte header,
// whose CRC covers the data; the warm round of each side does that, so the timed rounds meet
// only prebuilt answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace vcisim {
class BootLoader;
}

class LeanBoot {
  public:
    ~LeanBoot() { stop(); }
    // Serves UDP on addr:50002 and TCP on addr:53983; unknown packets go to `upstream`.
    bool start(const char *addr, vcisim::BootLoader &upstream);
    void stop();

  private:
    void serve_udp();
    void serve_tcp();
    // The answer's bytes (empty: none is sent), learnt from upstream when new.
    const std::string &answer(const uint8_t *packet, size_t len);

    vcisim::BootLoader *upstream_ = nullptr;
    int udp_ = -1, listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread udp_thread_, tcp_thread_;
    std::mutex mu_; // the answers
    std::unordered_map<std::string, std::string> answers_;
};
