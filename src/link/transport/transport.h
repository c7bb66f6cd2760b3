// The contract between the frame layer and the links that carry its bytes (TCP, TLS over a
// connected TCP socket, serial port, BLE). send_command knows only this interface. Every
// wait ends by the deadline of the exchange it serves, however the peer paces its bytes.
//
//   open      each kind opens in its own file under link/transport/; the contract below holds
//             once it is open.
//   write     writes the whole frame by the deadline. On failure it returns false with the
//             failure in `why` (its reason is the text the link stores); a transport whose
//             connection is dead afterwards releases it.
//   read      waits until the deadline at most for bytes: returns their count (> 0),
//             IO_NOTHING when none came in time, IO_GONE (reason in `why`) when the peer has
//             gone: hung up, reset, or the device vanished. A gone transport has released its
//             connection and is no longer open. A transport that pushes bytes (notifications)
//             feeds the FrameReader from its own thread; its read only waits a little and
//             returns IO_NOTHING, and the frame layer looks at FrameReader::done() between reads.
//   is_open   false once the connection is gone: nothing is sent then.
//   close     says goodbye where the link has a way to (a TLS alert) and releases everything;
//             safe to call more than once. Destroying a transport releases without a goodbye.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/deadline.h"
#include "platform/sys_error.h"

enum : int {
    IO_GONE = -1,
    IO_NOTHING = 0,
};

class Transport {
  public:
    virtual ~Transport() = default;

    virtual bool is_open() const = 0;
    virtual bool write(const uint8_t *frame, uint32_t len, Deadline deadline, SysError *why) = 0;
    virtual int read(uint8_t *buffer, uint32_t size, Deadline deadline, SysError *why) = 0;
    virtual void close() = 0;
};
