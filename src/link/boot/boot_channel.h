// How boot packets travel: datagrams to the VCI's boot port, or the bytes of a stream link
// (TCP to the VCI, or the relay's TLS link). A channel frames and checks packets; the boot
// client matches them to its requests.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/deadline.h"
#include "platform/socket.h"

class J2534_com;

enum class BootRx {
    PACKET,  // a whole packet with its CRC checked
    TIME_UP, // nothing whole before the deadline
    BAD_CRC, // a whole packet whose CRC does not match (streams; datagrams skip it)
    GONE,    // the link is closed or broke
};

class BootChannel {
  public:
    virtual ~BootChannel() = default;
    // Datagram channels skip what does not fit and retry after a status; streams do not.
    virtual bool datagrams() const = 0;
    // Drops what is already known to belong to earlier requests and, with `deep`, whatever
    // else arrived for them (a system call or more).
    virtual void drain(bool deep) = 0;
    // Sends one packet whole: its size, or BOOT_ERR_SEND.
    virtual int32_t send(const uint8_t *packet, uint32_t size) = 0;
    // The next packet into `packet` (BOOT_PACKET_MAX bytes) before the deadline; *stray is set
    // when something was skipped on the way.
    virtual BootRx next(uint8_t *packet, const Deadline &deadline, bool *stray) = 0;
    virtual void close() = 0;
};

// Datagrams on a bound UDP socket (taken over) to ipv4 (network byte order) and the VCI's
// boot port; datagrams from that address count, whatever their source port.
std::unique_ptr<BootChannel> boot_datagram_channel(J2534_com &link, sock_t s, uint32_t ipv4);
// Packets on the link's stream transport; `relay` adds the text of a failed TLS write.
std::unique_ptr<BootChannel> boot_stream_channel(J2534_com &link, bool relay);
