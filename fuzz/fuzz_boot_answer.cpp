// Boot-loader answers of any shape: as a UDP datagram to the datagram check, and as the bytes
// of a TCP link to the about command. A datagram is accepted only whole and with its CRC; an
// answer never reads or writes outside the packet buffers, and the result is one the command
// can give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "common/link_kinds.h"
#include "fuzz_quiet.h"
#include "link/boot/boot_client.h"
#include "link/boot/boot_packet.h"
#include "link/j2534_com.h"
#include "link/transport/tcp.h"
#include "link/wire.h"
#include "log/j2534_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs();

    uint32_t calc = 0;
    boot_packet_check_t kind = boot_check_packet(data, size, &calc);
    if (kind == BOOT_PACKET_OK &&
        (size < BOOT_HEADER_SIZE || size != BOOT_HEADER_SIZE + get_u16le(data + 4) ||
         calc != get_u32le(data + 14)))
        abort();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    if (size && send(fds[1], data, size, MSG_NOSIGNAL) < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);
    J2534_com com;
    boot_client(com).set_type(BOOT_TYPE_TCP4, false);
    com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(fds[0]));
    uint32_t version = 0xDEADBEEF;
    int32_t r = boot_client(com).about(&version);
    // 0, a transport result, or a device status less 101: never a positive count.
    if (r > 0) abort();
    if (r != 0 && version != 0xDEADBEEF) abort();
    close(fds[1]);
    return 0;
}
