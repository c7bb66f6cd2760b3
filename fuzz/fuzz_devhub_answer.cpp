// Answers of any shape to the relay's select request, delivered over a socket pair as the
// response frame: the status, the redirect parsing and the host text it hands back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/link_kinds.h"
#include "fuzz_quiet.h"
#include "link/j2534_com.h"
#include "link/service/devhub.h"
#include "link/transport/tcp.h"
#include "log/j2534_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs();
    size_t len = size > 6139 ? 6139 : size;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    std::vector<uint8_t> frame(len + 5,
                               0); // marker, command, length and sequence, payload, trailer
    frame[0] = 0x55;
    frame[1] = 0x7E;
    frame[2] = static_cast<uint8_t>(len & 0xFF);
    frame[3] = static_cast<uint8_t>((len >> 8) | (1 << 5));
    if (len) memcpy(frame.data() + 4, data, len);
    if (send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return 0;
    shutdown(fds[1], SHUT_WR); // anything more the library waits for ends at once

    J2534_com com;
    com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(fds[0])); // the link closes its end
    constexpr size_t GUARD = 16;
    char host[DEVHUB_HOST_SIZE + GUARD];
    memset(host, 0x5A, sizeof host);
    int32_t result = devhub_select(com, "fuzz", nullptr, 42, 1, host);
    for (size_t i = DEVHUB_HOST_SIZE; i < sizeof host; ++i)
        if (host[i] != 0x5A) abort();
    size_t host_len = strnlen(host, DEVHUB_HOST_SIZE);
    if (host_len == DEVHUB_HOST_SIZE) abort();
    // Only a redirect hands back a host (cut at a NUL byte in it, as a C text is).
    if (result != DEVHUB_REDIRECT && host_len > 0) abort();
    close(fds[1]);
    return 0;
}
