// The unsigned-long front end: the host's records (host_records.h) become the 32-bit records
// of the library's calls (api/entry/entry.h) and back. Its files are built with
// J2534VK_NO_PROTOTYPES, so that the exports they define may take the host's integers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/entry/entry.h"
#include "lp64/host_records.h"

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
pt_msg_t *msg_in(const host_msg_t *host, pt_msg_t *scratch, Refusal &r);
void msg_out(const pt_msg_t &in, host_msg_t *host);
// Turns the core record at `in` into the host record at `host`, which starts at the same
// address or after it (an array filled with core records is widened from its end).
void msg_widen_in_place(host_msg_t *host, const pt_msg_t *in);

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

// The types of the unsigned-long ABI in the rows of exports.h.
struct host_abi {
    using u32 = unsigned long;
    using msg = host_msg_t;
    using device = host_device_t;
    using ota_cb = host_ota_progress_cb;
};

} // namespace lp64

// The exports of this ABI, one per row of exports.h: a body in lp64/ that disagrees with its
// row does not compile.
#define LP64_DECLARE(name, ordinal, lp64, params, args) J2534VK_API long name params;
extern "C" {
J2534VK_EXPORTS(LP64_DECLARE, lp64::host_abi)
}
#undef LP64_DECLARE
