/*
 * Core's two helpers that avoid holding `mu` long: log copies the hook under the lock and calls it
 * unlocked, and pause waits on the stop descriptor until its deadline.
 */
#include "sim_core.h"

#include <chrono>
#include <poll.h>

namespace vcisim {

void Core::log(const std::string &line) {
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> lk(mu);
        hook = log_hook;
    }
    if (hook) hook(line);
}

void Core::pause(uint32_t ms) {
    if (!ms) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return;
        pollfd p{stop_rd, POLLIN, 0};
        // An early wake-up, from the stop descriptor or a signal, loops back to recheck `stopping`
        // and the time left.
        poll(&p, 1, static_cast<int>(left));
    }
}

} // namespace vcisim
