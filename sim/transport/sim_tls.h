// The TLS server side of the simulated relay, over any stream.
#pragma once

#include <memory>

#include "transport/sim_stream.h"

namespace vcisim {

// The certificate a simulated relay presents: issued by the test CA, issued by it for a name
// nobody connects to, or issued by another CA.
enum class RelayCert { TRUSTED, WRONG_NAME, UNTRUSTED };

// Runs the server handshake on `inner` with the certificate `cert`; the TLS stream on success,
// null when the handshake failed, took too long or `cancel` polled readable.
std::unique_ptr<Stream> make_tls_server_stream(std::unique_ptr<Stream> inner, RelayCert cert,
                                               int cancel);

} // namespace vcisim
