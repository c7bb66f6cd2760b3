// Serving one stream: greeting, request parsing and recording, fault injection, replies.
// Written against Stream only; each session is used by one thread at a time.
#pragma once

#include <memory>

#include "sim_boot.h"
#include "sim_core.h"
#include "sim_frame.h"
#include "transport/sim_stream.h"

namespace vcisim {

class Session {
  public:
    // `host` tells this connection's channels from the others'.
    Session(Core &core, int host) : core_(core), host_(host) {}
    ~Session() { drop(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Serves `s` from now on, in place of any stream it served. Counts and logs the
    // connection and greets when the device state says so.
    void open(std::unique_ptr<Stream> s);
    bool active() const { return stream_ != nullptr; }
    // The stream's pollable descriptor, -1 without a stream.
    int handle() const { return stream_ ? stream_->handle() : -1; }
    bool buffered() const { return stream_ && stream_->buffered(); }
    // Reads what the stream holds and answers every request it completes.
    void on_readable();
    // Closes the stream, if any, drops the host's channels and logs the disconnect.
    void drop();

  private:
    void serve(const Request &req);
    bool send_all(const uint8_t *data, size_t len);
    bool send_all(const std::vector<uint8_t> &v) { return send_all(v.data(), v.size()); }

    Core &core_;
    const int host_;
    std::unique_ptr<Stream> stream_;
    FrameParser parser_;
    std::unique_ptr<BootLoader::StreamLink> boot_link_; // boot packets after a relay select
};

} // namespace vcisim
