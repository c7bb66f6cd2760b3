// Both ABIs in one translation unit: the core's 32-bit records and entry points in namespace
// `core` (its entry points are built as j2534vk_core_*), the unsigned-long records of the
// exported interface at global scope.
#pragma once

#include <cstddef>
#include <cstdint>

#include <j2534vk/j2534vk_common.h>

#include "j2534vk_core_names.h"
namespace core {
#include <j2534vk/j2534vk.h>
}
#include "j2534vk_core_names_end.h"

#include <j2534vk/j2534vk_lp64.h>

namespace lp64 {

// The first refusal of a call, with its status; the global last-error text names the value.
class Refusal {
  public:
    // v as 32 bits; a value that does not fit refuses the call with `status`.
    uint32_t narrow(unsigned long v, const char *what, long status);
    bool refused() const { return status_ != 0; }
    long status() const { return status_; }

  private:
    long status_ = 0;
};

// Refuses a call whose translated records could not be allocated.
long out_of_memory();

// A message given by the host (nullptr stays nullptr); refuses fields that do not fit.
core::pt_msg_t *msg_in(const pt_msg_t *host, core::pt_msg_t *scratch, Refusal &r);
void msg_out(const core::pt_msg_t &in, pt_msg_t *host);
// Turns the core record at `in` into the host record at `host`, which starts at the same
// address or after it (an array filled with core records is widened from its end).
void msg_widen_in_place(pt_msg_t *host, const core::pt_msg_t *in);

// An output integer: written to the host only when the call wrote it.
struct OutU32 {
    explicit OutU32(unsigned long *host) : host(host) {}
    uint32_t *ptr() { return host ? &value : nullptr; }
    void give(long status) {
        if (host && status == STATUS_NOERROR) *host = value;
    }
    unsigned long *host;
    uint32_t value = 0;
};

// The core's records for one ioctl, translated per identifier; unknown identifiers pass through.
long ioctl(uint32_t channel, uint32_t id, void *input, void *output);

} // namespace lp64
