// The simulated boot loader: boot packets over UDP (port 50002), over TCP (port 53983), or
// over a stream handed on by the simulated relay. It has its own packet codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vcisim {

class Capture;

constexpr uint16_t BOOT_UDP_PORT = 50002;
constexpr uint16_t BOOT_TCP_PORT = 53983;

// What the boot loader does with the next answers to one command (0: any command) and, when
// `address` is not 0, only to requests for that address.
struct BootFault {
    enum Kind {
        NONE,
        DROP_ANSWER,  // swallow the request
        BAD_CRC,      // answer with a wrong CRC
        OTHER_TYPE,   // answer with another boot type
        STATUS,       // answer with `status` (13: with the address `address_step` past the request)
        DELAY,        // wait delay_ms, then answer
        SPLIT_HEADER, // send the answer in two writes, delay_ms apart
        DUPLICATE,    // answer twice
        OTHER_COMMAND, // answer with the command `status` instead of the request's
        OTHER_ADDRESS, // answer with the address `address_step` past the request's
        TRICKLE,       // send the answer one byte at a time, delay_ms before each
        STALL,         // swallow this request and every later one until the faults are cleared
    };
    Kind kind = NONE;
    uint16_t cmd = 0;
    uint32_t status = 0;
    uint32_t address_step = 1024;
    uint32_t delay_ms = 0;
    int count = 1; // answers it applies to; -1 = until cleared
    uint32_t address = 0;
};

// One write of an answer, after a pause.
struct BootWrite {
    std::vector<uint8_t> bytes;
    uint32_t delay_ms = 0;
};

struct BootState {
    uint16_t type = 0xFF01;
    uint32_t version = 0x00010203;
    uint32_t serial = 345;
};

// What the host did, for tests to read.
struct BootRecord {
    std::vector<uint16_t> commands; // every request with a good CRC, in order
    int crc_errors = 0;             // requests whose CRC did not match
    int start_programs = 0;
    int start_apps = 0;
    std::map<uint32_t, std::vector<uint8_t>> flash; // blocks written, by address
};

class BootLoader {
  public:
    BootLoader();
    ~BootLoader();
    BootLoader(const BootLoader &) = delete;
    BootLoader &operator=(const BootLoader &) = delete;

    // Serves UDP on addr:50002 and, with tcp, TCP on addr:53983 until stop(). False when a
    // socket cannot be bound.
    bool start(const std::string &addr, bool tcp = true);
    void stop();

    // The packets of every exchange from the next start() on are also written to `capture`.
    void set_capture(std::shared_ptr<Capture> capture);

    void arm(const BootFault &fault);
    void clear_faults();
    BootState state();
    void set_state(const BootState &s);
    BootRecord record();
    // The flash from `address` on, `size` bytes; 0xFF where nothing was written.
    std::vector<uint8_t> flash(uint32_t address, size_t size);

    // Bytes of one stream in, the answers out: packets may arrive in any pieces. drop is set
    // when the stream must be closed (an impossible length).
    class StreamLink {
      public:
        explicit StreamLink(BootLoader &loader) : loader_(loader) {}
        // The writes that answer each complete packet.
        std::vector<BootWrite> feed(const uint8_t *data, size_t len, bool &drop);

      private:
        BootLoader &loader_;
        std::vector<uint8_t> pending_;
    };

    // The writes that answer one packet (each a datagram on UDP); none when no answer is sent.
    std::vector<BootWrite> answer(const uint8_t *packet, size_t len);

    // Another loader's answers instead of this one's (a test's own dialect behind the relay);
    // an empty function gives them back to this one. Set it while nothing is being served.
    using Answerer = std::function<std::vector<BootWrite>(const uint8_t *packet, size_t len)>;
    void set_answerer(Answerer answerer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where a flashed application keeps its version: the 32-bit little-endian number at this flash
// address (image offset 0x1C). The simulated VCI reports it after start-application.
constexpr uint32_t BOOT_APP_VERSION_ADDRESS = 0x801C;

inline uint32_t boot_application_version(BootLoader &loader) {
    std::vector<uint8_t> b = loader.flash(BOOT_APP_VERSION_ADDRESS, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Waits ms milliseconds unless stop_fd becomes readable first (then false).
bool boot_pause(int stop_fd, uint32_t ms);

// Boot-packet CRC: CRC-32 over the packet without its CRC field (bytes 14..17).
uint32_t boot_crc(const uint8_t *packet, size_t len);

} // namespace vcisim
