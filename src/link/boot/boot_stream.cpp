// Boot packets on a stream link (TCP to the VCI, or the relay): bytes gathered across reads and
// attempts, cut into packets by their length field.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link/boot/boot_channel.h"
#include "link/boot/boot_packet.h"
#include "link/j2534_com.h"
#include "link/transport/transport.h"
#include "link/wire.h"

namespace {

constexpr uint32_t SEND_WAIT_MS = 10000;

} // namespace

// The link's stream transport as the boot client uses it: one write and one read, each bounded.
class BootStream : public BootChannel {
  public:
    BootStream(J2534_com &link, bool relay) : link_(link), relay_(relay) {}

    bool datagrams() const override { return false; }

    void drain(bool deep) override {
        while (deep && have_ < sizeof buffer_ && stream_read(Deadline::in(0)) > 0) {
        }
        // Whole packets waiting now answer earlier requests; a partial one may be the start
        // of the answer to come and stays.
        for (;;) {
            uint32_t size = whole_packet();
            if (size == 0) break;
            consume(size);
        }
    }

    int32_t send(const uint8_t *packet, uint32_t size) override {
        SysError why;
        if (stream_write(packet, size, &why)) return static_cast<int32_t>(size);
        why.reason[LAST_ERROR_SIZE - 9] = '\0'; // "boot " and the text fit a last error
        if (relay_ && why.reason[0]) {
            link_.set_last_error("boot %s", why.reason);
            link_.log('E', "boot_send: boot %s\n", why.reason);
        }
        return BOOT_ERR_SEND;
    }

    BootRx next(uint8_t *packet, const Deadline &deadline, bool *) override {
        for (;;) {
            if (have_ >= BOOT_HEADER_SIZE && get_u16le(buffer_ + 4) > BOOT_DATA_MAX) {
                have_ = 0; // no packet is that long: the bytes cannot be framed
                return BootRx::TIME_UP;
            }
            uint32_t size = whole_packet();
            if (size != 0) {
                memcpy(packet, buffer_, size);
                consume(size);
                uint32_t calc = 0;
                return boot_check_packet(packet, size, &calc) == BOOT_PACKET_OK ? BootRx::PACKET
                                                                                : BootRx::BAD_CRC;
            }
            if (deadline.passed()) return BootRx::TIME_UP;
            int n = stream_read(deadline);
            if (n < 0) return BootRx::GONE;
        }
    }

    void close() override {
        link_.close_transport();
        have_ = 0;
    }

  private:
    // The size of the whole packet at the front of the buffer, or 0.
    uint32_t whole_packet() const {
        if (have_ < BOOT_HEADER_SIZE) return 0;
        uint32_t size = BOOT_HEADER_SIZE + get_u16le(buffer_ + 4);
        return size <= have_ ? size : 0;
    }

    void consume(uint32_t size) {
        memmove(buffer_, buffer_ + size, have_ - size);
        have_ -= size;
    }

    bool stream_write(const uint8_t *packet, uint32_t size, SysError *why) {
        auto held = link_.hold();
        Transport *transport = link_.open_transport();
        return transport && transport->write(packet, size, Deadline::in(SEND_WAIT_MS), why);
    }

    // Appends what arrives by the deadline: the count (0 for none), or -1 when the link is gone.
    int stream_read(const Deadline &deadline) {
        auto held = link_.hold();
        Transport *transport = link_.open_transport();
        if (!transport) return -1;
        SysError why;
        int n = transport->read(buffer_ + have_, sizeof buffer_ - have_, deadline, &why);
        if (n == IO_GONE) return -1;
        if (n > 0) have_ += static_cast<uint32_t>(n);
        return n;
    }

    J2534_com &link_;
    bool relay_;
    uint8_t buffer_[2 * BOOT_PACKET_MAX];
    uint32_t have_ = 0;
};

std::unique_ptr<BootChannel> boot_stream_channel(J2534_com &link, bool relay) {
    return std::make_unique<BootStream>(link, relay);
}
