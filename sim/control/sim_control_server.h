// The simulator driven over a control connection, for tests in another process (the Windows
// suite under Wine): one text command per line, answered by "ok ..." or "fail ...".
#pragma once

#include <cstdint>
#include <string>

namespace vcisim {

constexpr uint16_t CONTROL_PORT = 53990;

// Listens on addr:port, takes one control connection (waiting up to 30 s) and serves it with
// one simulator until the connection closes. 0 then; 1 when it cannot listen or no one came.
int run_control(const std::string &addr, uint16_t port);

} // namespace vcisim
