// What a transport's open works with: the link it opens for. The link runs the session on the
// transport an open hands it, so a transport never needs the link's class.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/printf_check.h"

class Transport;
class LinkHost;

constexpr uint32_t LAST_ERROR_SIZE = 1024;

// What differs between the links at open and close; one per transport.
struct LinkParams {
    uint8_t comm_type;
    const char *close_call; // the close line's name ("close", "close_serial", "close_ble")
    // After an unanswered open command (retry 1, 2, ...): true to send it once more.
    bool (*retry)(LinkHost &link, Transport &transport, const char *address, int retry);
    void (*before_close)(Transport &transport); // before the close command
    // Error line "<label>: <reason>" after a failed write; nullptr for none.
    const char *send_failure_label;
    // A VCI may greet on connect: one read, waiting as long as the link's time-out, takes the
    // greeting away before the open command.
    bool greets;
};

class LinkHost {
  public:
    // A line in the link's log stream under its tag.
    void log(char level, const char *fmt, ...) PRINTF_CHECK(3, 4);
    virtual void vlog(char level, const char *fmt, va_list ap) = 0;
    // The link's last-error text; log_it writes it as an error line too.
    virtual void store_last_error(const char *text, bool log_it) = 0;
    // The last-error text, whole.
    virtual void copy_last_error(char *text, size_t size) = 0;

    // The parameters of the open under way (the close follows them).
    virtual void set_params(const LinkParams &params) = 0;
    virtual bool link_up() const = 0;
    virtual uint32_t default_timeout() const = 0;
    virtual void set_timeout(uint32_t ms) = 0;
    // The tag of the link's lines ("j0"), and the log stream they go to.
    virtual void set_tag(const char *tag) = 0;
    virtual void set_log_slot(int slot) = 0;
    // Puts an open transport under the link, with no session (or none, releasing the one it
    // had without a goodbye).
    virtual void attach(uint8_t type, std::unique_ptr<Transport> link) = 0;
    // Bytes of an answer from a transport that pushes them (notifications); the parser's
    // state.
    virtual int add_reciv_buffer(const uint8_t *data, uint16_t len) = 0;

    // The session on an opened transport: the open command (sent again while unanswered, as
    // params allow), then the slot's log session. On failure the transport is released
    // without a goodbye and the status returned.
    virtual int32_t start_session(std::unique_ptr<Transport> link, const LinkParams &params,
                                  const char *address, int slot, uint32_t *elapsed_ms) = 0;

  protected:
    ~LinkHost() = default;
};

// The opens of the transports: each takes the link to the VCI at address and starts the
// session on it; a J2534 status.
using LinkOpen = int32_t (*)(LinkHost &link, const char *address, int slot);
int32_t open_tcp_link(LinkHost &link, const char *host, int slot);
int32_t open_ble_link(LinkHost &link, const char *address, int slot);
int32_t open_serial_link(LinkHost &link, const char *port, int slot);
// TLS to a relay at host:port, verified against the relay's trust anchor.
int32_t open_tls_link(LinkHost &link, const char *host, uint32_t port, int slot);
