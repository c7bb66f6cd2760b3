// State the simulator's threads share with the test thread, guarded by `mu`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    std::vector<Request> requests;
    int accepted = 0;
    int connected = 0; // streams being served
    std::function<void(const std::string &)> log_hook;
    BootLoader *boot = nullptr; // behind the relay after a select

    std::atomic<bool> stopping{false};
    int stop_rd = -1; // polls readable once stop() began; set while the server thread runs

    // Passes one line to the log hook, outside the lock.
    void log(const std::string &line);
    // Sleeps, but returns at once when stop() was called.
    void pause(uint32_t ms);
};

} // namespace vcisim
