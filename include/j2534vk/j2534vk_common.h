/* What both ABIs of the j2534vk library share: identifiers, status codes (with their
 * standard spellings) and the export macro. Include j2534vk.h (uint32_t integers) or
 * j2534vk_lp64.h (unsigned long integers). */
#ifndef J2534VK_COMMON_H
#define J2534VK_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "j2534_ids.h"

/* J2534VK_BUILDING is set while the library itself is compiled; J2534VK_STATIC by code
 * that links the library's objects statically. Hosts define neither. */
#ifndef J2534VK_API
#if defined(J2534VK_BUILDING)
#if defined(_WIN32)
#define J2534VK_API __declspec(dllexport)
#else
/* Outside Windows the library's own build gives the API default visibility, so the symbols are
   still exported when the default visibility is set to hidden. */
#define J2534VK_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(J2534VK_STATIC)
/* A Windows host imports from the DLL unless it defines J2534VK_STATIC, in which case the macro
   stays empty. */
#define J2534VK_API __declspec(dllimport)
#else
#define J2534VK_API
#endif
#endif

/* Status codes */
#define STATUS_NOERROR 0x00
/* The codes 0x00 to 0x26 are the standard status values that every entry point returns. */
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_PROTOCOL_ID_NOT_SUPPORTED 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_FLAG_NOT_SUPPORTED 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIME_OUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_TIME_INTERVAL_NOT_SUPPORTED 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
/* 0x12 has no name here; j2534_std_names.h defines it as ERR_BUFFER_OVERFLOW. */
#define ERR_PIN_NOT_SUPPORTED 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_BAUDRATE_NOT_SUPPORTED 0x19
#define ERR_INVALID_DEVICE_ID 0x1A
#define ERR_DEVICE_NOT_OPEN 0x1B
#define ERR_NULL_REQUIRED 0x1C
#define ERR_FILTER_TYPE_NOT_SUPPORTED 0x1D
#define ERR_IOCTL_PARAM_ID_NOT_SUPPORTED 0x1E
#define ERR_VOLTAGE_IN_USE 0x1F
#define ERR_PIN_IN_USE 0x20
#define ERR_INIT_FAILED 0x21
#define ERR_OPEN_FAILED 0x22
#define ERR_BUFFER_TOO_SMALL 0x23
#define ERR_LOG_CHAN_NOT_ALLOWED 0x24
#define ERR_SELECT_TYPE_NOT_SUPPORTED 0x25
#define ERR_CONCURRENT_API_CALL 0x26

/* The extended codes start at 0x500, well above the last standard code, 0x26, so the two ranges
   cannot meet. */
#define J2534_EXT_ERR_FIVEBAUD_INVADR 0x500
#define J2534_EXT_ERR_SECACC_PARAM 0x502
#define J2534_EXT_ERR_SECACC_LEN 0x503
#define J2534_EXT_ERR_INTERNAL 0x504
#define J2534_EXT_ERR_LEN 0x505
#define J2534_EXT_ERR_INVALID_PACKET 0x506
#define J2534_EXT_ERR_CS_PACKET 0x507
#define J2534_EXT_ERR_NUMMSG 0x508
#define J2534_EXT_ERR_MARK 0x509
#define J2534_EXT_ERR_SIGN 0x50A
#define J2534_EXT_ERR_MARK_TIME 0x50B

/* These codes start at 0x10000, above 16 bits, so they cannot collide with either range above. */
#define ERR_ADDRESS_NOT_CLAIMED 0x10000
#define ERR_NO_CONNECTION_ESTABLISHED 0x10001
#define ERR_RESOURCE_IN_USE 0x10002

/* Sets the Data array size of both ABIs' pt_msg_t, so the two records differ only in the width of
   their header fields. */
#define PT_MSG_DATA_SIZE 4128

#include "j2534_std_names.h"

#if defined(__cplusplus) && __cplusplus >= 201103L
/* C++11 and C11 use the language's own assertion; older compilers fall back to the typedef below. */
#define J2534VK_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define J2534VK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define J2534VK_STATIC_ASSERT_CAT2(a, b) a##b
#define J2534VK_STATIC_ASSERT_CAT(a, b) J2534VK_STATIC_ASSERT_CAT2(a, b)
/* An array size of -1 stops the build when c is false. __LINE__ goes through two macro levels so
   that it expands before pasting, which gives each typedef a unique name. The message m is not
   used, and two asserts on one line would clash. */
#define J2534VK_STATIC_ASSERT(c, m)                                                                \
    typedef char J2534VK_STATIC_ASSERT_CAT(j2534vk_assert_, __LINE__)[(c) ? 1 : -1]
#endif

#endif /* J2534VK_COMMON_H */
