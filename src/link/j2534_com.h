// The per-device link object: frame protocol, transports, device operations.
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
#include "link/ops/rx_queue.h"
#include "link/service/ota_format.h"

enum : uint8_t {
    DEV_TYPE_LAN = 1,
    DEV_TYPE_BLUETOOTH_MAC = 2,
    DEV_TYPE_BLUETOOTH_UUID = 3,
    DEV_TYPE_SERIAL = 5,
};

constexpr uint32_t VCI_TCP_PORT = 53983;
constexpr uint32_t REQ_PAYLOAD_MAX = 6139; // FRAME_MAX less header and trailer
constexpr uint32_t LAST_ERROR_SIZE = 1024;

// Maps a 16-bit wire status to a J2534 status (0x1000..0x1002 -> 0x10000..0x10002).
uint32_t expand_wire_err(uint16_t status);

class J2534_com;
class BootClient;
class Transport;

// What differs between the links at open and close; one per transport.
struct LinkParams {
    uint8_t comm_type;
    const char *close_call; // the close line's name ("close", "close_serial", "close_ble")
    // After an unanswered open command (retry 1, 2, ...): true to send it once more.
    bool (*retry)(J2534_com &link, Transport &transport, const char *address, int retry);
    void (*before_close)(Transport &transport); // before the close command
    // Error line "<label>: <reason>" after a failed write; nullptr for none.
    const char *send_failure_label;
};

// A last-error text, whole, for log lines.
struct ErrorText {
    char text[LAST_ERROR_SIZE];
};

class J2534_com {
  public:
    J2534_com();
    ~J2534_com();
    J2534_com(const J2534_com &) = delete;
    J2534_com &operator=(const J2534_com &) = delete;

    // Link lifecycle.
    int32_t dev_open(uint8_t type, const char *address, int slot);
    int32_t dev_close();
    // Puts an open transport under the link (dev_open does this; tests and fuzzers hand in
    // one end of a socket pair).
    void attach(uint8_t type, std::unique_ptr<Transport> link);
    // Opens the TLS link to a relay: TCP, handshake against the relay's trust anchor, then the
    // open command.
    int32_t open_lan_tls(const char *host, uint32_t port, int slot);
    // Puts an opened transport under the link and starts the session: the open command (sent
    // again while unanswered, as params allow), then the slot's log session. On failure the
    // transport is released without a goodbye and the status returned.
    int32_t open_link(std::unique_ptr<Transport> link, const LinkParams &params,
                      const char *address, int slot, uint32_t *elapsed_ms);

    // Selects the VCI behind the relay this link leads to. 0 when found, DEVHUB_REDIRECT with
    // the host in redirect_host (256 characters), or the refusal.
    int32_t devhub_select(const char *user_info, const char *pin, uint32_t sn, uint8_t type,
                          char *redirect_host);

    // The one exchange with the VCI.
    int32_t send_command(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                         uint32_t *resp_len, uint32_t timeout_ms, uint32_t *elapsed_ms);
    // Feeds received bytes to the response parser; returns the parser state.
    int add_reciv_buffer(const uint8_t *data, uint16_t len) { return rx.feed(data, len); }
    int32_t extract_response_ret(uint8_t cmd, const uint8_t *resp);

    // Error texts.
    int32_t set_last_error(const char *fmt, ...) PRINTF_CHECK(2, 3);
    int32_t set_last_err(int32_t code);
    void dev_get_last_error();
    void get_last_error_str(char *buffer, unsigned size);
    // The whole text, untrimmed, for log lines.
    ErrorText reason();
    void copy_last_error(char *buffer, size_t size);
    static int get_last_error_from_system(int unused = 0);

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

    // Receive cache and reading.
    int32_t read_msgs(uint32_t channel, pt_msg_t *msgs, uint32_t *count, uint32_t timeout);
    int32_t rx_cache_fetch(uint32_t channel, uint32_t max_frames, uint32_t timeout);
    // Moves the channel's oldest entry into dst; false when the queue is empty.
    bool rx_cache_pop(uint32_t channel, pt_msg_t *dst);
    // Moves up to max of the oldest entries into dst[0..]; returns how many. *left gets the
    // count still queued.
    uint32_t rx_cache_take(uint32_t channel, pt_msg_t *dst, uint32_t max, size_t *left);
    // Splits a fetched block into the channel's queue, stopping at the first bad frame.
    void rx_cache_add_block(uint32_t channel, const uint8_t *block, uint32_t len);
    void rx_cache_clear(uint32_t channel);
    size_t rx_cache_size(uint32_t channel);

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

    // Firmware update commands (ota.cpp): 0 or a negative update result.
    int32_t ota_begin(uint32_t devs, uint32_t ota0, uint32_t ota1, ota_begin_response_t *answer);
    int32_t ota_data(uint16_t sequence, const uint8_t *data, uint16_t length, uint32_t crc,
                     ota_data_response_t *answer);
    int32_t ota_end(ota_end_response_t *answer);
    int32_t ota_abort(ota_abort_response_t *answer);
    // A TCP link straight to a VCI for an update, with no open command (ota_tcp.cpp).
    int32_t ota_connect_tcp(const char *host, uint16_t port);
    int32_t ota_disconnect_tcp();

    // The VCI's configuration text and restart (device_config.cpp).
    int32_t config_read(char *buffer, uint32_t size);
    int32_t config_write(const char *text);
    int32_t config_reset();
    int32_t reboot();

    // Boot-loader protocol, forwarded to the link's boot client (link/boot/): 0 or a positive
    // count for success, else a negative boot result, or a J2534 status where the transport
    // could not be opened.
    int32_t boot_connect(uint16_t type, const char *host);
    int32_t boot_open(uint16_t type, const char *host);
    void boot_set_dev_type(uint16_t type, bool over_relay);
    uint16_t boot_type() const;
    int32_t boot_close();
    int32_t boot_about(uint32_t *version);
    int32_t boot_get_sn(uint32_t *sn);
    int32_t boot_start_app();
    // Asks the running application to restart into the boot loader: the command's status.
    int32_t start_boot();
    // 448 blocks of the 0x70000-byte image from 0x8000, then start-application.
    int32_t boot_write_flash(const uint8_t *image, boot_progress_cb progress, void *context);

    // Whether a command can be sent now (the transport is open); exact under cmd_mutex.
    bool link_up() const;

    // Log stream and tag of this link.
    int log_slot() const { return dev_index; }
    const char *log_tag() const { return tag; }
    uint32_t default_timeout() const { return timeout_ms; }
    uint16_t sequence() const { return rx.sequence(); }
    // The response parser, for tests and fuzzers.
    FrameReader &reader() { return rx; }

  private:
    // The opens of each transport (link/transport/), and the one close of them all: the close
    // command while the link is up, then the transport's close and the close line.
    int32_t open_lan(const char *host, uint32_t port, int slot);
    int32_t open_tcp(const char *host, int slot);
    int32_t open_ble_mac(const char *address, int slot);
    int32_t open_serial(const char *port, int slot);
    int32_t close_link();
    // The start of a TCP or TLS open: its parameters and tag, and the LAN time-out; false
    // when the link is already up.
    bool start_lan_open(const LinkParams &params, int slot);

    // The open or close command: no payload, the status word only, the link's time-out.
    int32_t session_command(uint8_t cmd, uint32_t *elapsed_ms);
    // send_command; *answered tells whether a response arrived, whatever its status.
    int32_t exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                     uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms, bool *answered);
    // An exchange of a service command whose answer may carry no status word: STATUS_NOERROR
    // once an answer arrived (its length in *resp_len), else the status of the failure.
    int32_t service_exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                             uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms);
    // config_reset and reboot: one command whose lost link counts as success.
    int32_t restart_command(uint8_t cmd, const char *name, const char *failed_text);
    // Ends an exchange that failed on the link: the text, the sequence advanced.
    int32_t link_failed(int error);
    int32_t stop_item(uint8_t cmd, const char *what, uint32_t channel, uint32_t id);
    // Stores a text in last_error under its own lock and writes the error line.
    void store_last_error(const char *text, bool log_it);

    // The boot client and its stream channel use the link's transport under cmd_mutex.
    friend class BootClient;
    friend class BootStream;

    uint8_t comm_type = 0;
    const LinkParams *link_params = nullptr; // of the transport dev_open or an open chose
    FrameReader rx{&dev_index, tag};
    std::unique_ptr<Transport> transport;
    uint8_t lan_open = 0;
    uint32_t timeout_ms = 500;
    std::recursive_mutex cmd_mutex;
    uint16_t dev_index = 0;
    char tag[16] = "";
    char last_error[LAST_ERROR_SIZE] = "";
    std::mutex last_error_mutex; // guards last_error only; never held across I/O
    RxCache rx_cache;
    std::unique_ptr<BootClient> boot; // last, so it goes first, before the transport it uses
};
