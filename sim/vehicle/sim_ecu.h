// The ECUs of the virtual vehicle: what a vehicle file describes, and the diagnostic server
// that answers for one ECU.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vcisim {

// A value in a broadcast frame that changes with every transmission.
struct Signal {
    enum Kind { COUNTER, CHECKSUM, RAMP };
    Kind kind = COUNTER;
    size_t byte = 0;                       // first data byte it occupies
    size_t size = 1;                       // RAMP: 1 or 2 bytes, big-endian
    uint32_t modulo = 16;                  // COUNTER: counts 0..modulo-1
    uint32_t min = 0, max = 255, step = 1; // RAMP: rises to max, falls to min, again
};

struct Broadcast {
    uint32_t id = 0;
    bool ext = false; // 29-bit identifier
    uint32_t period_ms = 100;
    std::vector<uint8_t> data; // 0..8 bytes
    std::vector<Signal> signals;
};

struct Dtc {
    uint32_t code = 0; // three bytes
    uint8_t status = 0;
};

struct EcuModel {
    std::string name;
    uint32_t request_id = 0;
    uint32_t response_id = 0;
    bool ext = false;          // 29-bit identifiers
    uint8_t kline_address = 0; // its address on ISO 9141 and ISO 14230; 0: not on the K-line
    uint8_t j1850_address = 0; // its address on J1850; 0: not on J1850
    uint8_t padding = 0xAA;    // fill of single and last frames on a CAN channel
    uint8_t block_size = 0;    // flow control it sends for segmented requests
    uint8_t st_min = 0;
    std::map<uint16_t, std::vector<uint8_t>> dids;
    bool vin_did = true;   // F190 answers the device state's VIN unless dids has it
    bool has_dtcs = false; // services 0x19 and 0x14
    std::vector<Dtc> dtcs;
    bool has_security = false;  // service 0x27: key = (seed ^ key_xor) + key_add
    uint8_t security_level = 1; // odd sub-function asking for the seed
    uint32_t seed = 0;
    uint32_t key_xor = 0;
    uint32_t key_add = 0;
    std::map<uint16_t, std::vector<uint8_t>> routines; // identifier -> status record
    bool programming = false;                          // services 0x34, 0x36, 0x37
    uint16_t max_block = 258;                          // block length the answer to 0x34 allows
    std::vector<uint8_t> slow_services;                // answered after response pending (0x78)
    uint32_t pending_ms = 100;
    uint32_t s3_ms = 5000; // without a request for this long a session falls back to default
    std::vector<Broadcast> broadcasts;
};

struct VehicleModel {
    std::vector<EcuModel> ecus;
};

// One ECU answering on 7E0/7E8 (and at address 10 on K-line and J1850) with the VIN, tester
// present and session control.
VehicleModel builtin_vehicle();

// Functional request identifiers of 11- and 29-bit ECUs.
constexpr uint32_t FUNCTIONAL_ID = 0x7DF;
constexpr uint32_t FUNCTIONAL_ID_29 = 0x18DB33F1;

// The diagnostic server of one ECU and its state.
class Ecu {
  public:
    explicit Ecu(EcuModel model);

    const EcuModel &model() const { return model_; }
    // True when this ECU takes a request sent to `id`.
    bool addressed(uint32_t id, bool ext, bool &functional) const;
    bool slow(uint8_t sid) const;
    // The answer to one request received at `now`; empty when it stays silent.
    std::vector<uint8_t>
    answer(const std::vector<uint8_t> &req, bool functional, const std::string &vin,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The last image a download delivered completely.
    const std::vector<uint8_t> &image() const { return image_; }

  private:
    std::vector<uint8_t> serve(const std::vector<uint8_t> &req, const std::string &vin);
    std::vector<uint8_t> read_dids(const std::vector<uint8_t> &req, const std::string &vin);
    std::vector<uint8_t> read_dtcs(const std::vector<uint8_t> &req);
    std::vector<uint8_t> security(const std::vector<uint8_t> &req);
    std::vector<uint8_t> routine(const std::vector<uint8_t> &req);
    std::vector<uint8_t> request_download(const std::vector<uint8_t> &req);
    std::vector<uint8_t> transfer_data(const std::vector<uint8_t> &req);
    std::vector<uint8_t> transfer_exit(const std::vector<uint8_t> &req);
    // Back to the default session: security locked, a download abandoned.
    void default_session();

    EcuModel model_;
    std::vector<Dtc> dtcs_;
    uint8_t session_ = 1;
    bool unlocked_ = false;
    bool seed_sent_ = false;
    std::chrono::steady_clock::time_point last_request_{}; // for the S3 time-out
    std::map<uint16_t, bool> started_;                     // routines started
    struct Download {
        bool active = false;
        uint32_t size = 0;
        uint8_t next_seq = 1;
        std::vector<uint8_t> data;
    } download_;
    std::vector<uint8_t> image_;
};

} // namespace vcisim
