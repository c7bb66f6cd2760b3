// The messages of one call as the core reads them, in place: the library's own records, or a
// front end's records whose integers are wider (8 bytes, in the host's order, checked by the
// front end to fit 32 bits) and whose data the core then reads where the host put it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <j2534vk/j2534vk.h>

// A message's integers, in the order of pt_msg_t.
struct MsgHead {
    uint32_t ProtocolID, RxStatus, TxFlags, Timestamp, DataSize, ExtraDataIndex;
};
static_assert(sizeof(MsgHead) == offsetof(pt_msg_t, Data), "pt_msg_t starts with a MsgHead");

class MsgRecords {
  public:
    // The library's own records (nullptr: none given).
    MsgRecords(const pt_msg_t *msgs) // NOLINT: a pt_msg_t array is the usual view
        : base_(reinterpret_cast<const uint8_t *>(msgs)) {}
    // Records `stride` bytes apart, each six 8-byte integers in pt_msg_t's order, then the data.
    static MsgRecords wide(const void *records, size_t stride) {
        return MsgRecords(static_cast<const uint8_t *>(records), stride);
    }
    static constexpr size_t WIDE_DATA_OFFSET = 6 * sizeof(uint64_t);

    explicit operator bool() const { return base_ != nullptr; }
    MsgHead head(uint32_t i) const {
        const uint8_t *r = base_ + i * stride_;
        MsgHead h;
        if (!wide_) {
            memcpy(&h, r, sizeof h);
            return h;
        }
        uint64_t v[6];
        memcpy(v, r, sizeof v);
        h = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
             static_cast<uint32_t>(v[3]), static_cast<uint32_t>(v[4]), static_cast<uint32_t>(v[5])};
        return h;
    }
    const uint8_t *data(uint32_t i) const {
        return base_ + i * stride_ + (wide_ ? WIDE_DATA_OFFSET : offsetof(pt_msg_t, Data));
    }

  private:
    MsgRecords(const uint8_t *base, size_t stride) : base_(base), stride_(stride), wide_(true) {}

    const uint8_t *base_;
    size_t stride_ = sizeof(pt_msg_t);
    bool wide_ = false;
};
