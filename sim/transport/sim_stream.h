// A byte stream the simulator serves: a TCP connection, one end of a socketpair, a
// pseudo-terminal master, or anything else that moves bytes both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vcisim {

class Stream {
  public:
    enum class Read { BYTES, NOTHING, GONE };

    virtual ~Stream() = default;

    // Reads what is there, at most cap bytes, waiting up to wait_ms (-1: no limit) for the
    // first. NOTHING when the wait ran out or `cancel` (a descriptor, -1 for none) polled
    // readable first; GONE when the peer closed or the stream failed.
    virtual Read read(uint8_t *buf, size_t cap, size_t &got, int wait_ms, int cancel) = 0;

    // Writes all len bytes within timeout_ms (-1: no limit). False when the peer is gone, the
    // time ran out or `cancel` polled readable; part of the bytes may have gone out.
    virtual bool write_all(const uint8_t *data, size_t len, int timeout_ms, int cancel) = 0;

    // A descriptor that polls readable or hung up whenever read() has something to report.
    virtual int handle() const = 0;

    // True when bytes are held inside the stream that handle() does not show (e.g. decrypted
    // records); the server then calls read() without waiting for handle().
    virtual bool buffered() const { return false; }

    // Ends the stream; the peer sees it closed. Further calls do nothing.
    virtual void close() = 0;

    // For the log: "127.0.0.1:40000", "pty /dev/pts/3".
    virtual std::string name() const = 0;
};

// A stream over a descriptor it owns and closes: a socket, a pseudo-terminal master, a
// character device. Makes the descriptor non-blocking.
std::unique_ptr<Stream> make_fd_stream(int fd, const std::string &name);

} // namespace vcisim
