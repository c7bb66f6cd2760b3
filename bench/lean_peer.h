// A lean VCI for the benchmarks: one thread, one connection at a time, a blocking receive
// and one send per request, every answer prebuilt. It learns its answers once: a request it
// has not seen is passed to an upstream VCI (the simulator) and its answer kept, keyed by the
// command and the payload; the warm round of each measure does that, so the timed rounds
// meet only prebuilt answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>

#include "raw_client.h"

class LeanPeer {
  public:
    ~LeanPeer() { stop(); }
    // Listens on addr:port; unknown requests go to upstream_addr:port.
    bool start(const char *addr, uint16_t port, const char *upstream_addr);
    void stop();

  private:
    void run();
    void serve(int fd);
    // The answer frame to one request (sequence bits 0), learnt from upstream when new.
    const std::string &answer(uint8_t cmd, const uint8_t *payload, size_t len);

    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::string upstream_addr_;
    uint16_t port_ = 0;
    raw_client upstream_{};
    bool upstream_open_ = false;
    std::unordered_map<std::string, std::string> answers_;
    std::string key_;
};
