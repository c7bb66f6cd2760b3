// A whole flash against a boot loader whose answers come from the input: one operation byte
// per request and a parameter (right, twice, another command, another address, the previous
// request's answer, a status, none, another boot type, a bad CRC, stray bytes). When the input runs
// out nothing more is answered. Traps: success unless every block was answered "written" for its
// own address with its own bytes; start-application before that; a positive result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/link_kinds.h"
#include "fuzz_quiet.h"
#include "link/boot/boot_client.h"
#include "link/boot/boot_packet.h"
#include "link/j2534_com.h"
#include "link/transport/transport.h"
#include "link/wire.h"

namespace {

constexpr uint32_t BLOCKS = BOOT_IMAGE_SIZE / BOOT_DATA_MAX;
constexpr uint16_t TYPE = BOOT_TYPE_TCP4;

const uint8_t *image() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(BOOT_IMAGE_SIZE);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
        return b;
    }();
    return bytes.data();
}

// The boot loader on the other end of the stream, answering from the script.
class ScriptedLoader : public Transport {
  public:
    ScriptedLoader(const uint8_t *data, size_t size) : in_(data), left_(size) {}

    bool is_open() const override { return true; }
    void close() override {}

    bool write(const uint8_t *p, uint32_t len, Deadline, SysError *) override {
        if (len < BOOT_HEADER_SIZE) abort();
        boot_header_t req = boot_read_header(p);
        // The client sends well-formed packets only (a block's CRC is left to the unit tests:
        // its bytes are compared with the image below).
        if (len != BOOT_HEADER_SIZE + req.length || req.type != TYPE ||
            (req.cmd != BOOT_CMD_WRITE && boot_packet_crc(p, len) != req.crc))
            abort();
        if (req.cmd == BOOT_CMD_START_APP) {
            for (uint32_t i = 0; i < BLOCKS; ++i)
                if (!earned_[i]) abort(); // start-application on an incomplete image
            started_ = true;
        }
        respond(req, p + BOOT_HEADER_SIZE);
        previous_ = req;
        return true;
    }

    int read(uint8_t *buffer, uint32_t size, Deadline, SysError *) override {
        if (out_.empty()) return IO_GONE; // nothing will come: the attempt ends now
        uint32_t n = size < out_.size() ? size : static_cast<uint32_t>(out_.size());
        memcpy(buffer, out_.data(), n);
        out_.erase(out_.begin(), out_.begin() + n);
        return static_cast<int>(n);
    }

    bool all_earned() const {
        for (uint32_t i = 0; i < BLOCKS; ++i)
            if (!earned_[i]) return false;
        return true;
    }
    bool started() const { return started_; }

  private:
    bool take(uint8_t *b) {
        if (left_ == 0) return false;
        *b = *in_++;
        --left_;
        return true;
    }

    void send(boot_header_t h, bool bad_crc = false) {
        uint8_t p[BOOT_PACKET_MAX] = {};
        uint16_t data_len = h.cmd == BOOT_CMD_ABOUT || h.cmd == BOOT_CMD_GET_SN ? 4 : 0;
        h.length = data_len;
        boot_write_header(p, h);
        put_u32le(p + BOOT_HEADER_SIZE, 0x01020304);
        boot_seal(p);
        if (bad_crc) p[14] ^= 1;
        out_.insert(out_.end(), p, p + BOOT_HEADER_SIZE + data_len);
    }

    // The right answer, marking a block written with its own bytes as earned.
    void right(const boot_header_t &req, const uint8_t *data, uint32_t status = 0) {
        boot_header_t a{TYPE, req.cmd, 0, req.cmd == BOOT_CMD_WRITE ? req.address : 0, status, 0};
        if (status == BOOT_STATUS_NEXT_ADDRESS) a.address = req.address + req.length;
        if (req.cmd == BOOT_CMD_WRITE && (status == 0 || status == BOOT_STATUS_NEXT_ADDRESS)) {
            uint32_t block = (req.address - BOOT_FLASH_ADDRESS) / BOOT_DATA_MAX;
            if (req.address >= BOOT_FLASH_ADDRESS && block < BLOCKS &&
                req.address == BOOT_FLASH_ADDRESS + block * BOOT_DATA_MAX &&
                memcmp(data, image() + block * BOOT_DATA_MAX, BOOT_DATA_MAX) == 0)
                earned_[block] = true;
        }
        send(a);
    }

    void respond(const boot_header_t &req, const uint8_t *data) {
        uint8_t op = 0, param = 0;
        if (!take(&op)) return; // the script is over: no answer
        take(&param);
        boot_header_t a{TYPE, req.cmd, 0, req.cmd == BOOT_CMD_WRITE ? req.address : 0, 0, 0};
        switch (op % 10) {
        case 0:
            right(req, data);
            break;
        case 1:
            right(req, data);
            right(req, data);
            break;
        case 2:
            a.cmd = static_cast<uint16_t>(req.cmd ^ (param | 1));
            send(a);
            break;
        case 3:
            a.address = req.address + BOOT_DATA_MAX * (param + 1u);
            send(a);
            break;
        case 4: // the previous request's answer, late (for a resent request it is the right one)
            if (previous_.cmd == req.cmd && previous_.address == req.address) {
                right(req, data);
                break;
            }
            a.cmd = previous_.cmd;
            a.address = previous_.cmd == BOOT_CMD_WRITE ? previous_.address : 0;
            send(a);
            break;
        case 5:
            right(req, data, param);
            break;
        case 6:
            break; // lost
        case 7:
            a.type = static_cast<uint16_t>(TYPE ^ (param | 1));
            send(a);
            break;
        case 8:
            send(a, true);
            break;
        default: // bytes that frame nothing: the stream loses its step
            out_.insert(out_.end(), param & 31, 0xEE);
        }
    }

    const uint8_t *in_;
    size_t left_;
    std::vector<uint8_t> out_;
    boot_header_t previous_{};
    bool earned_[BLOCKS] = {};
    bool started_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs();
    J2534_com com;
    auto owned = std::make_unique<ScriptedLoader>(data, size);
    ScriptedLoader *loader = owned.get();
    com.attach(DEV_TYPE_LAN, std::move(owned));
    boot_client(com).set_type(TYPE, false);
    int32_t r = boot_client(com).write_flash(image(), nullptr, nullptr);
    if (r > 0) abort();
    if (r == 0 && (!loader->all_earned() || !loader->started())) abort();
    return 0;
}
