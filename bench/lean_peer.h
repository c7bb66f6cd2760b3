// A lean VCI for the benchmarks: a thread per connection, a blocking receive and one send per
// request, every answer prebuilt. It learns its answers once: a request it
// has not seen is passed to an upstream VCI (the simulator) and its answer kept, keyed by the
// command and the payload; the warm round of each measure does that, so the timed rounds
// meet only prebuilt answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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
    // The answer frame to one request (sequence bits 0), learnt from upstream when new; into
    // `out`, with the request's sequence number plus one.
    void answer(uint8_t cmd, uint8_t seq, const uint8_t *payload, size_t len, std::string &out);

    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_; // the answers, the upstream client and the connections
    std::vector<int> conns_;
    struct Server {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Server> servers_; // touched by the accepting thread only, and by stop()
    std::string upstream_addr_;
    uint16_t port_ = 0;
    raw_client upstream_{};
    bool upstream_open_ = false;
    std::unordered_map<std::string, std::string> answers_;
    std::string key_;
};
