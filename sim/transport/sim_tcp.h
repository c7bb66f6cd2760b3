// The TCP side of the simulator: a listening socket that produces streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/sim_stream.h"

namespace vcisim {

// A non-blocking socket listening on addr:port (IPv4 text); `bound` gets the port it got.
// -1 when the address is bad or it cannot bind, with errno from the failing call.
int listen_tcp(const std::string &addr, uint16_t port, uint16_t &bound);

// The next pending connection as a stream named "addr:port", with TCP_NODELAY set; null when
// there is none.
std::unique_ptr<Stream> accept_tcp(int listen_fd);

} // namespace vcisim
