// The per-device link: its transport, the one exchange with the VCI, and the J2534
// operations on top of it.
#pragma once

#include "common/msg_records.h"
#include "common/printf_check.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <j2534vk/j2534vk.h>

#include "link/commands.h"
#include "link/frame_reader.h"
#include "link/rx_queue.h"
#include "link/transport/link_host.h"

constexpr uint32_t REQ_PAYLOAD_MAX = 6139; // FRAME_MAX less header and trailer

// Maps a 16-bit wire status to a J2534 status (0x1000..0x1002 -> 0x10000..0x10002).
uint32_t expand_wire_err(uint16_t status);

class Transport;

// A part of a link kept for an area above the core (the boot client), let go with the link.
struct LinkPart {
    virtual ~LinkPart() = default;
};

// A last-error text, whole, for log lines.
struct ErrorText {
    char text[LAST_ERROR_SIZE];
};

class J2534_com final : public LinkHost {
  public:
    J2534_com();
    ~J2534_com();
    J2534_com(const J2534_com &) = delete;
    J2534_com &operator=(const J2534_com &) = delete;

    // Link lifecycle.
    int32_t dev_open(uint8_t type, const char *address, int slot);
    int32_t dev_close();
    // Puts an open transport under the link, or none (releasing the one it had without a
    // goodbye).
    void attach(uint8_t type, std::unique_ptr<Transport> link) override;
    // Closes the transport (with its goodbye) and lets it go.
    void close_transport();
    // Holds the link for a sequence of steps: one exchange at a time on a link.
    std::unique_lock<std::recursive_mutex> hold() {
        return std::unique_lock<std::recursive_mutex>(cmd_mutex);
    }
    // The transport, while held; nullptr when there is none or it is no longer open.
    Transport *open_transport();
    // Where the boot client (link/boot/boot_client.h) keeps itself; held while it is set.
    std::unique_ptr<LinkPart> &boot_part() { return boot_; }

    // The one exchange with the VCI.
    int32_t send_command(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                         uint32_t *resp_len, uint32_t timeout_ms, uint32_t *elapsed_ms);
    // Feeds received bytes to the response parser; returns the parser state.
    int add_reciv_buffer(const uint8_t *data, uint16_t len) override { return rx.feed(data, len); }
    // An exchange of a service command whose answer may carry no status word: STATUS_NOERROR
    // once an answer arrived (its length in *resp_len), else the status of the failure.
    int32_t service_exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                             uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms);

    // Error texts.
    int32_t set_last_error(const char *fmt, ...) PRINTF_CHECK(2, 3);
    int32_t set_last_err(int32_t code);
    void get_last_error_str(char *buffer, unsigned size);
    // The whole text, untrimmed, for log lines.
    ErrorText reason();
    void copy_last_error(char *buffer, size_t size) override;
    // Stores a text in last_error under its own lock and writes the error line.
    void store_last_error(const char *text, bool log_it) override;

    // A line in this link's log stream with its tag.
    void log(char level, const char *fmt, ...) PRINTF_CHECK(3, 4);
    // A line "<head>" followed by "\n\t<message>" for each message, then "\n".
    void log_msgs(char level, const MsgRecords &msgs, uint32_t count, bool tx, const char *head);
    // The lines that end an operation: "<call> > <reason> <ms>ms<tail>" and "<call> > ok <ms>ms".
    int32_t fail_line(int32_t status, const char *call, uint32_t ms, const char *tail = "");
    int32_t ok_line(const char *call, uint32_t ms);
    // send_command for the operation named by `call` with a response room of resp_size bytes.
    // A failed exchange, or an answer shorter than min_len bytes ("short response"), writes
    // the fail line and returns the status; success writes nothing.
    int32_t run(const char *call, uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                uint32_t resp_size, uint32_t min_len, uint32_t wait_ms, uint32_t *elapsed_ms,
                const char *fail_tail = "");

    // Channels.
    int32_t dev_connect(uint32_t protocol, uint32_t flags, uint32_t baud, uint32_t *channel_id);
    int32_t dev_qconnect(const uint8_t *data, uint32_t size, uint32_t *channel_id);
    int32_t dev_disconnect(uint32_t channel);

    // Reading.
    int32_t read_msgs(uint32_t channel, pt_msg_t *msgs, uint32_t *count, uint32_t timeout);
    // Drops what the channel's queue holds.
    void rx_cache_clear(uint32_t channel);

    // Writing, periodic messages and filters.
    int32_t write_msgs(uint32_t channel, const MsgRecords &msgs, uint32_t *count, uint32_t timeout);
    int32_t start_periodic_msg(uint32_t channel, const pt_msg_t *msg, uint32_t *msg_id,
                               uint32_t interval);
    int32_t stop_periodic_msg(uint32_t channel, uint32_t msg_id);
    int32_t start_msg_filter(uint32_t channel, uint32_t type, const pt_msg_t *mask,
                             const pt_msg_t *pattern, const pt_msg_t *flow_control,
                             uint32_t *filter_id);
    int32_t stop_msg_filter(uint32_t channel, uint32_t filter_id);

    // Ioctl.
    int32_t ioctl(uint32_t channel, uint32_t ioctl_id, void *input, void *output);

    // Device information.
    int32_t set_programming_voltage(uint32_t pin, uint32_t voltage);
    int32_t read_version(char *firmware_version);
    int32_t read_marks(mark_t *marks);
    int32_t dev_status(uint32_t channel, uint16_t *tp, uint32_t *mem, uint32_t *battery_mv);
    int32_t secacc(uint32_t channel, const pt_msg_t *msg, uint32_t arg32, const uint8_t *bytes,
                   uint8_t num_bytes, uint8_t arg1, uint8_t arg2, uint32_t timeout);

    // Whether a command can be sent now (the transport is open); exact under cmd_mutex.
    bool link_up() const override;

    // Log stream and tag of this link.
    int log_slot() const { return dev_index; }
    const char *log_tag() const { return tag; }
    uint32_t default_timeout() const override { return timeout_ms; }
    uint16_t sequence() const { return rx.sequence(); }

  private:
    friend struct LinkTestAccess;

    // The link's side of a transport's open (link/transport/link_host.h).
    void vlog(char level, const char *fmt, va_list ap) override;
    void set_params(const LinkParams &params) override { link_params = &params; }
    void set_timeout(uint32_t ms) override { timeout_ms = ms; }
    void set_tag(const char *text) override;
    void set_log_slot(int slot) override { dev_index = static_cast<uint16_t>(slot); }
    int32_t start_session(std::unique_ptr<Transport> link, const LinkParams &params,
                          const char *address, int slot, uint32_t *elapsed_ms) override;

    // The close command while the link is up, then the transport's close and the close line.
    int32_t close_link();
    // The open or close command: no payload, the status word only, the link's time-out.
    int32_t session_command(uint8_t cmd, uint32_t *elapsed_ms);
    // send_command; *answered tells whether a response arrived, whatever its status.
    int32_t exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                     uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms, bool *answered);
    // The status of an answer's status word; a failure fetches or names the last error.
    int32_t extract_response_ret(uint8_t cmd, const uint8_t *resp);
    // Fetches the VCI's text of its last error into last_error.
    void dev_get_last_error();
    // Ends an exchange that failed on the link: the text, the sequence advanced.
    int32_t link_failed(int error);
    // The receive cache (ops/rx_cache.cpp).
    int32_t rx_cache_fetch(uint32_t channel, uint32_t max_frames, uint32_t timeout);
    // Moves the channel's oldest entry into dst; false when the queue is empty.
    bool rx_cache_pop(uint32_t channel, pt_msg_t *dst);
    // Moves up to max of the oldest entries into dst[0..]; returns how many. *left gets the
    // count still queued.
    uint32_t rx_cache_take(uint32_t channel, pt_msg_t *dst, uint32_t max, size_t *left);
    // Splits a fetched block into the channel's queue, stopping at the first bad frame.
    void rx_cache_add_block(uint32_t channel, const uint8_t *block, uint32_t len);
    size_t rx_cache_size(uint32_t channel);
    int32_t stop_item(uint8_t cmd, const char *what, uint32_t channel, uint32_t id);

    uint8_t comm_type = 0;
    const LinkParams *link_params = nullptr; // of the transport dev_open or an open chose
    FrameReader rx{&dev_index, tag};
    std::unique_ptr<Transport> transport;
    uint32_t timeout_ms = 500;
    std::recursive_mutex cmd_mutex;
    uint16_t dev_index = 0;
    char tag[16] = "";
    char last_error[LAST_ERROR_SIZE] = "";
    std::mutex last_error_mutex; // guards last_error only; never held across I/O
    RxCache rx_cache;
    std::unique_ptr<LinkPart> boot_; // last, so it goes first, before the transport it uses
};

// What tests and fuzzers reach inside a link.
struct LinkTestAccess {
    // The response parser.
    static FrameReader &reader(J2534_com &link) { return link.rx; }
    // The receive cache of a channel.
    static int32_t rx_cache_fetch(J2534_com &link, uint32_t channel, uint32_t max_frames,
                                  uint32_t timeout) {
        return link.rx_cache_fetch(channel, max_frames, timeout);
    }
    static void rx_cache_add_block(J2534_com &link, uint32_t channel, const uint8_t *block,
                                   uint32_t len) {
        link.rx_cache_add_block(channel, block, len);
    }
    static bool rx_cache_pop(J2534_com &link, uint32_t channel, pt_msg_t *dst) {
        return link.rx_cache_pop(channel, dst);
    }
    static size_t rx_cache_size(J2534_com &link, uint32_t channel) {
        return link.rx_cache_size(channel);
    }
};
