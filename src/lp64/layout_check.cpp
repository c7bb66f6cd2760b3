// The host records of host_records.h have the layout of the public unsigned-long header, and
// the rows of exports.h declare its functions as that header does.
#include <cstddef>
#include <type_traits>

#include <j2534vk/j2534vk_lp64.h>

#include "api/entry/exports.h"
#include "lp64/host_records.h"

// Compile-time check that the host record and the header's type have the same total size; a
// failure's message is the header type's name.
#define SAME_SIZE(ours, theirs) static_assert(sizeof(lp64::ours) == sizeof(theirs), #theirs)
// Checks both the offset and the width of one field, so a field in the right place but declared
// with another integer width still fails; the message reads like "SCONFIG.Value".
#define SAME_FIELD(ours, theirs, f)                                                                \
    static_assert(offsetof(lp64::ours, f) == offsetof(theirs, f) &&                                \
                      sizeof(lp64::ours::f) == sizeof(theirs::f),                                  \
                  #theirs "." #f)

// pt_msg_t here is the header's own record from j2534vk_lp64.h, whose integers are unsigned long,
// not the library's 32-bit record.
SAME_SIZE(host_msg_t, pt_msg_t);
SAME_FIELD(host_msg_t, pt_msg_t, ProtocolID);
SAME_FIELD(host_msg_t, pt_msg_t, RxStatus);
SAME_FIELD(host_msg_t, pt_msg_t, TxFlags);
SAME_FIELD(host_msg_t, pt_msg_t, Timestamp);
SAME_FIELD(host_msg_t, pt_msg_t, DataSize);
SAME_FIELD(host_msg_t, pt_msg_t, ExtraDataIndex);
SAME_FIELD(host_msg_t, pt_msg_t, Data);

// The list records below also hold their pointer fields to the header's offsets, since a host
// passes these records with the pointers inside.
SAME_SIZE(host_sconfig_t, SCONFIG);
SAME_FIELD(host_sconfig_t, SCONFIG, Parameter);
SAME_FIELD(host_sconfig_t, SCONFIG, Value);
SAME_SIZE(host_sconfig_list_t, SCONFIG_LIST);
SAME_FIELD(host_sconfig_list_t, SCONFIG_LIST, NumOfParams);
SAME_FIELD(host_sconfig_list_t, SCONFIG_LIST, ConfigPtr);

SAME_SIZE(host_sbyte_array_t, SBYTE_ARRAY);
SAME_FIELD(host_sbyte_array_t, SBYTE_ARRAY, NumOfBytes);
SAME_FIELD(host_sbyte_array_t, SBYTE_ARRAY, BytePtr);

SAME_SIZE(host_sparam_t, SPARAM);
SAME_FIELD(host_sparam_t, SPARAM, Parameter);
SAME_FIELD(host_sparam_t, SPARAM, Value);
SAME_FIELD(host_sparam_t, SPARAM, Supported);
SAME_SIZE(host_sparam_list_t, SPARAM_LIST);
SAME_FIELD(host_sparam_list_t, SPARAM_LIST, NumOfParams);
SAME_FIELD(host_sparam_list_t, SPARAM_LIST, ParamPtr);

// The 80-byte name comes first, so each integer's offset depends on the name field's size matching
// too.
SAME_SIZE(host_device_t, pt_device_t);
SAME_FIELD(host_device_t, pt_device_t, DeviceName);
SAME_FIELD(host_device_t, pt_device_t, DeviceAvailable);
SAME_FIELD(host_device_t, pt_device_t, DeviceDLLFWStatus);
SAME_FIELD(host_device_t, pt_device_t, DeviceConnectMedia);
SAME_FIELD(host_device_t, pt_device_t, DeviceConnectSpeed);
SAME_FIELD(host_device_t, pt_device_t, DeviceSignalQuality);
SAME_FIELD(host_device_t, pt_device_t, DeviceSignalStrength);

// is_same demands the very same function pointer type, so a callback differing only in a
// parameter's integer width fails here, where a size check would pass.
static_assert(std::is_same<lp64::host_ota_progress_cb, ota_progress_cb>::value, "ota_progress_cb");

// The header's types in the rows of exports.h: a row that disagrees with the header's
// declaration of its function does not compile.
namespace {
// Supplies the header's types for the u32, msg, device and ota_cb slots that each row of
// J2534VK_EXPORTS uses in its parameter list.
struct header_abi {
    using u32 = unsigned long;
    using msg = ::pt_msg_t;
    using device = ::pt_device_t;
    using ota_cb = ::ota_progress_cb;
};
} // namespace

// Only the name and params columns are used. A second extern "C" declaration of the same name with
// other parameter types is ill-formed, which is what turns a mismatch into a build error.
#define HEADER_DECLARE(name, ordinal, lp64, params, args) J2534VK_API long name params;
extern "C" {
J2534VK_EXPORTS(HEADER_DECLARE, header_abi)
}
