// The contract between the frame layer and the links that carry its bytes (TCP, TLS over the
// same socket, serial port, BLE). send_command knows only this interface.
//
//   open      each kind opens with the arguments of its kind (TcpTransport::open ...), filling
//             `why` with the reason when it fails; the contract below holds once it is open.
//   write     writes the whole frame within wait_ms. On failure it returns false with the reason
//             text in `why`; a transport whose connection is dead afterwards releases it itself.
//   read      waits at most wait_ms for bytes: returns their count (> 0), IO_NOTHING when none
//             came in time (or a signal cut the wait short), IO_GONE when the peer has gone.
//             A transport that pushes bytes (notifications) feeds the FrameReader from its own
//             thread instead; its read only waits a little and returns IO_NOTHING, and the
//             frame layer looks at FrameReader::done() between reads.
//   is_open   false once the connection is gone: nothing is sent then.
//   close     releases everything now; safe to call more than once.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    IO_GONE = -1,
    IO_NOTHING = 0,
};

class Transport {
  public:
    virtual ~Transport() = default;

    virtual bool is_open() const = 0;
    virtual bool write(const uint8_t *frame, uint32_t len, uint32_t wait_ms, char *why,
                       size_t why_size) = 0;
    virtual int read(uint8_t *buffer, uint32_t size, uint32_t wait_ms) = 0;
    virtual void close() = 0;

    // The receive primitive of the service protocols on stream links (TCP, the relay): bytes
    // received within timeout_ms, or -1; -1 on links that have none.
    virtual int sock_receive(uint8_t *, uint32_t, uint32_t) { return -1; }

    // Text of the verbose line written after each completed response, or nullptr for none.
    virtual const char *packet_note() const { return nullptr; }
};
