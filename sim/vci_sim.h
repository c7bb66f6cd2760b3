// Simulated VCI: speaks the command frame protocol over TCP like the real device, or over any
// byte stream a test hands it.
// It has its own frame codec and shares no code with the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/sim_records.h"
#include "transport/sim_stream.h"
#include "transport/sim_tls.h"

namespace vcisim {

class BootLoader;
class Capture;

constexpr uint16_t VCI_TCP_PORT = 53983;
// How many requests the simulator keeps by default (the latest ones).
constexpr size_t DEFAULT_REQUEST_LIMIT = 4096;
constexpr uint16_t RELAY_TLS_PORT = 53984;

// One request frame as the simulator received it.
struct Request {
    uint8_t cmd = 0;
    uint8_t seq = 0;              // sequence number from the frame header (0..7)
    std::vector<uint8_t> payload; // payload bytes
    std::vector<uint8_t> frame;   // the whole frame, marker to trailer
};

// What the simulator does with the next request(s) of one command code. A fault applies to
// requests received after arm(). The device handler still runs (state changes, e.g. opened)
// for DELAY, WRONG_SEQ, SPLIT, BYTE_BY_BYTE and GARBAGE_FIRST; STATUS, RAW, NO_REPLY, DROP and
// PAYLOAD replace it. For STATUS, RAW, DROP and PAYLOAD delay_ms is a wait before acting;
// GARBAGE_FIRST sends garbage and reply in one write, or in two with delay_ms between when it
// is not 0. WRONG_SEQ answers with the request's own sequence number, as a stale reply would.
struct Fault {
    enum Kind {
        NONE,
        DELAY,         // wait delay_ms, then answer normally
        STATUS,        // answer with status word `status` and no further payload
        RAW,           // send `raw` bytes instead of the reply frame
        WRONG_SEQ,     // reply with a wrong sequence number
        SPLIT,         // send the reply in two writes, split at `split_at`, delay_ms between
        BYTE_BY_BYTE,  // send the reply one byte per write, delay_ms between bytes
        GARBAGE_FIRST, // send `raw` bytes, then the normal reply
        NO_REPLY,      // swallow the request
        DROP,          // close the connection instead of answering
        PAYLOAD,       // answer with `raw` as the payload (status word included) in a proper frame
    };
    Kind kind = NONE;
    uint32_t delay_ms = 0;
    uint16_t status = 0;
    size_t split_at = 0;
    std::vector<uint8_t> raw;
    int count = -1; // how many requests it applies to; -1 = until cleared
};

// Default marks record: a counter mixed with its high byte, so offsets are recognisable.
inline std::array<uint8_t, 1024> default_marks() {
    std::array<uint8_t, 1024> m{};
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ 0xA5);
    return m;
}

// Device state a test can set and read.
struct DeviceState {
    uint32_t fw_version = 1203;
    uint16_t hw_version = 0x1A2B;
    uint32_t serial = 345;
    std::string last_error_text = "simulated VCI error"; // answer to 0x5C
    bool greet = true;                                   // send a greeting on connect
    bool opened = false;                                 // between 0x54 and 0x55

    // Virtual vehicle settings; they apply to requests received after set_state().
    uint16_t first_channel = 1;            // lowest channel number a connect hands out
    bool loopback = false;                 // loopback of channels connected from now on
    uint32_t accept_limit = 0xFFFFFFFF;    // at most this many messages of a write accepted
    std::string vin = "WVKSIM00000000042"; // answer of the ECU to 22 F1 90
    uint32_t stream_frames = 0;            // not 0: every fetch returns endless frames this long

    // Device information and ioctl answers.
    uint32_t battery_mv = 12650;                          // READ_VBATT and 0x4C
    uint16_t tp = 1;                                      // 0x4C
    uint32_t mem = 262144;                                // 0x4C
    std::array<uint8_t, 1024> marks = default_marks();    // 0x57
    std::array<uint8_t, 2> five_baud_keys = {0x08, 0x08}; // FIVE_BAUD_INIT key bytes
    uint32_t doip_entities = 2;   // ISO13400_DISCOVER count and ISO13400_GET_INFO records
    uint32_t hsfz_entities = 1;   // HSFZ_GET_INFO records
    uint32_t routing_code = 0x10; // ISO13400_ROUTING answer (routing activated)

    // Firmware update (0x5E..0x61) and configuration (0x70..0x73).
    uint16_t ota_chunk = 4096;    // chunk size the answer to OTA_BEGIN asks for
    uint8_t ota_slot = 1;         // firmware slot that answer names
    uint16_t ota_total = 0;       // not 0: the chunk count that answer asks for (one slot's)
    uint8_t ota_begin_status = 0; // not 0: OTA_BEGIN is refused with this status
    uint32_t ota_crc_errors = 0;  // the next this many chunks are answered "CRC error"
    bool ota_drop_at_end = false; // OTA_END closes the link instead of answering
    std::string config_text = R"({"name":"VKSIM","wifi":{"ssid":"lab"}})";
    std::string factory_config = R"({"name":"VKSIM"})";
    bool drop_on_restart = false; // CONFIG_RESET and REBOOT close the link instead of answering
};

// Arguments of the last security access request (0x4D).
struct SecAccRequest {
    uint16_t channel = 0;
    uint8_t arg1 = 0;
    uint8_t arg2 = 0;
    uint32_t timeout_ms = 0;
    uint32_t arg32 = 0;
    uint8_t byte_count = 0; // as sent, may exceed the 19 bytes of room
    std::array<uint8_t, 19> bytes{};
    bool has_msg = false;
    uint32_t msg_protocol = 0;
    uint32_t msg_tx_flags = 0;
    uint16_t msg_extra_data_index = 0;
    std::vector<uint8_t> msg_data;
};

// What the host asked the device to do, for tests to read.
struct DeviceRecord {
    int prog_voltage_calls = 0; // 0x53 requests
    uint16_t prog_pin = 0;
    uint16_t prog_mv = 0;
    int secacc_calls = 0; // well-formed 0x4D requests
    SecAccRequest secacc;
    uint16_t status_channel = 0; // channel of the last 0x4C
    // Data bytes of the last byte-array ioctl by ioctl id: FIVE_BAUD_INIT, SET_POLL_RESPONSE,
    // BECOME_MASTER, PROTECT_J1939_ADDR, REQUEST_CONNECTION, TEARDOWN_CONNECTION; for
    // FAST_INIT the data of its message (empty without one).
    std::map<uint16_t, std::vector<uint8_t>> ioctl_bytes;

    // Firmware update: sizes of the last OTA_BEGIN and the bytes of the chunks accepted since.
    std::array<uint32_t, 3> ota_sizes{};
    std::vector<uint8_t> ota_image;
    std::vector<uint16_t> ota_chunk_sizes; // length of each accepted chunk, in order
    int ota_begins = 0;
    int ota_ends = 0; // OTA_END accepted with every chunk stored
    int ota_aborts = 0;
    int ota_crc_mismatches = 0; // chunks whose CRC did not match their bytes
    int config_resets = 0;
    int reboots = 0;
    int start_boots = 0; // requests to restart into the boot loader (0x4B)
};

class Simulator {
  public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Listens on addr:port (IPv4 text). Returns false when it cannot bind or is running.
    bool start(const std::string &addr, uint16_t port = VCI_TCP_PORT);
    // Listens as a relay: every connection is TLS with `cert`; once the handshake is done it is
    // served like a plain one. The select (0x7E) answers "found" unless a fault is armed.
    bool start_relay(const std::string &addr, RelayCert cert = RelayCert::TRUSTED,
                     uint16_t port = RELAY_TLS_PORT);
    // Closes the listener and every stream being served; the simulator can start again.
    void stop();

    // Serves a stream like an accepted connection, beside any others: it counts as a
    // connection, gets the greeting, has channels of its own on the shared bus, and every
    // request meets the armed faults. The simulator owns and closes it. When not running, it starts
    // serving without a listener (start() then fails until stop()). Returns once the stream was
    // greeted; false for a null stream or when stopping. A pseudo-terminal master hangs up while no
    // slave is open: open the slave first.
    bool serve_stream(std::unique_ptr<Stream> stream);
    // serve_stream() over a descriptor (made non-blocking), named `name` or "fd N" in the log.
    bool serve_fd(int fd, const std::string &name = "");
    // Serves a new pseudo-terminal whose slave is also reached by the symbolic link `link`
    // (made anew), such as a Wine prefix's dosdevices/comN. The simulator keeps a slave
    // descriptor open, so the terminal does not hang up between hosts.
    bool serve_pty_at(const std::string &link);

    // Arms a fault for one command code; replaces any fault armed for it.
    void arm(uint8_t cmd, const Fault &fault);
    void clear_faults();

    DeviceState state();
    void set_state(const DeviceState &s);

    VehicleState vehicle();
    DeviceRecord record();
    // Queues a frame on a channel as if it was received, bypassing the filters. False when
    // the channel does not exist or the data is longer than 4128 bytes.
    bool inject_rx(uint16_t channel, const RxFrame &frame);
    // Replaces the built-in ECU (7E0/7E8: VIN, tester present, session control) by the
    // vehicle a vehicle file describes. False with "FILE:LINE: reason" when it is refused.
    bool load_vehicle(const std::string &path, std::string &error);
    // Plays a candump log (candump -L) on the CAN channels, once, at the log's pace, from the
    // first pass filter a CAN channel starts after this call. False with "FILE:LINE: reason".
    bool load_replay(const std::string &path, std::string &error);
    // Not empty: every completed download is also written to DIR/ECU.bin.
    void set_image_dir(const std::string &dir);
    // The image the named ECU's last completed download stored; empty when none.
    std::vector<uint8_t> ecu_image(const std::string &ecu);
    // Switches loopback of one channel. False when the channel does not exist.
    bool set_loopback(uint16_t channel, bool on);

    // The requests received so far, in order, over all connections: the latest
    // DEFAULT_REQUEST_LIMIT of them unless set_request_limit() asked for more (0: all).
    std::vector<Request> requests();
    void set_request_limit(size_t limit);
    void clear_requests();
    // Waits up to timeout_ms until at least n requests were received since the last clear.
    bool wait_requests(size_t n, uint32_t timeout_ms);

    int connections_accepted();
    bool client_connected();

    // The bound port (useful after start() with port 0), 0 when not listening.
    uint16_t port();

    // Called on the server thread with one line per event: "rx cmd=0x49 seq=1 len=0",
    // "connect 127.0.0.1:40000" (or the stream's name), "disconnect". Set it before start().
    void set_log(std::function<void(const std::string &line)> log);

    // Behind the relay: once a select is answered, the stream carries boot packets to
    // `loader` (null: frames as before). Set it before start_relay().
    void set_boot_loader(BootLoader *loader);

    // Every connection accepted from now on is also written to `capture` (null: none).
    void set_capture(std::shared_ptr<Capture> capture);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vcisim
