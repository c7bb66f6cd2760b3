// State the simulator's threads share with the test thread, guarded by `mu`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_device.h"
#include "vci_sim.h"

namespace vcisim {

struct Core {
    std::mutex mu;
    std::condition_variable cv;     // requests, connection and receive queue changes
    std::condition_variable bus_cv; // periodic messages changed, or stop
    Device device;
    std::map<uint8_t, Fault> faults;
    // The request record: the latest `request_limit` requests (all of them when 0), and how
    // many came since it was cleared.
    std::deque<Request> requests;
    size_t request_limit = DEFAULT_REQUEST_LIMIT;
    size_t requests_seen = 0;
    int accepted = 0;
    int connected = 0; // streams being served
    std::function<void(const std::string &)> log_hook;
    BootLoader *boot = nullptr; // behind the relay after a select

    std::atomic<bool> stopping{false};
    int stop_rd = -1; // polls readable once stop() began; set while the server thread runs

    // Records a request; called with `mu` held.
    void record(const Request &req) {
        ++requests_seen;
        if (request_limit && requests.size() >= request_limit) requests.pop_front();
        requests.push_back(req);
    }
    // Passes one line to the log hook, outside the lock.
    void log(const std::string &line);
    // Sleeps, but returns at once when stop() was called.
    void pause(uint32_t ms);
};

} // namespace vcisim
