// Boot packets as UDP datagrams: one packet per datagram, from the VCI's address on any port.
#include <cstring>

#include "link/boot/boot_channel.h"
#include "link/boot/boot_packet.h"
#include "link/j2534_com.h"
#include "link/wire.h"
#include "platform/udp.h"

namespace {

// Every send goes to this port at the VCI's address, but answers are taken from that address on
// any port.
constexpr uint16_t VCI_PORT = 50002;
constexpr uint32_t DATAGRAM_ROOM = 1446; // more than a packet: longer datagrams are seen as such

// A BootChannel over one UDP socket that it owns. close and the destructor release the socket, and
// once it is closed, send answers BOOT_ERR_SEND and next answers GONE.
class BootDatagram : public BootChannel {
  public:
    BootDatagram(J2534_com &link, sock_t s, uint32_t ipv4) : link_(link), fd_(s), ip_(ipv4) {}
    ~BootDatagram() override { close(); }

    bool datagrams() const override { return true; }

    // Only a deep drain reads anything. It receives with a zero wait and throws datagrams away
    // until none is waiting or the socket fails.
    void drain(bool deep) override {
        if (!deep) return;
        uint8_t d[DATAGRAM_ROOM];
        uint32_t ip = 0;
        uint16_t port = 0;
        while (fd_ != SOCK_NONE && udp_receive(fd_, d, sizeof d, 0, &ip, &port) > 0) {
        }
    }

    int32_t send(const uint8_t *packet, uint32_t size) override {
        if (fd_ == SOCK_NONE) return BOOT_ERR_SEND;
        int sent = udp_send_to(fd_, packet, size, ip_, VCI_PORT);
        // A short send counts as a failure, so a partial packet is never reported as sent.
        return sent == static_cast<int>(size) ? sent : BOOT_ERR_SEND;
    }

    // Waits for one well-formed packet from the VCI's address. Anything else sets *stray, and the
    // wait goes on with what is left of the same deadline, so strays never extend it.
    BootRx next(uint8_t *packet, const Deadline &deadline, bool *stray) override {
        if (fd_ == SOCK_NONE) return BootRx::GONE;
        uint8_t d[DATAGRAM_ROOM];
        for (;;) {
            uint32_t left = deadline.left();
            if (left == 0) return BootRx::TIME_UP;
            uint32_t ip = 0;
            uint16_t port = 0;
            int n = udp_receive(fd_, d, sizeof d, left, &ip, &port);
            if (n < 0) return BootRx::GONE;
            if (n == 0) continue;
            // A loader may answer from any port of its own; other senders are not the VCI.
            if (ip != ip_) {
                *stray = true;
                continue;
            }
            size_t size = static_cast<size_t>(n);
            uint32_t calc = 0;
            boot_packet_check_t kind = boot_check_packet(d, size, &calc);
            if (kind == BOOT_PACKET_BAD_CRC)
                link_.log('W', "boot_udp_recv: CRC mismatch, calc=0x%08X, recv=0x%08X\n", calc,
                          get_u32le(d + BOOT_CRC_OFFSET));
            if (kind != BOOT_PACKET_OK) {
                *stray = true;
                continue;
            }
            // The size passed the check, so at most BOOT_PACKET_MAX bytes are copied.
            memcpy(packet, d, size);
            return BootRx::PACKET;
        }
    }

    void close() override {
        if (fd_ != SOCK_NONE) sock_release(fd_);
        fd_ = SOCK_NONE;
    }

  private:
    J2534_com &link_;
    sock_t fd_;
    uint32_t ip_;
};

} // namespace

std::unique_ptr<BootChannel> boot_datagram_channel(J2534_com &link, sock_t s, uint32_t ipv4) {
    return std::make_unique<BootDatagram>(link, s, ipv4);
}
