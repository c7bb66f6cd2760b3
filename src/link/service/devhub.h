// The relay's select request and its answers.
#pragma once

#include <cstddef>
#include <cstdint>

class J2534_com;

constexpr uint32_t DEVHUB_PORT = 53984;
constexpr char DEVHUB_DEFAULT_PIN[] = "472915";
constexpr int32_t DEVHUB_REDIRECT = 0x10000;
constexpr size_t DEVHUB_USER_MAX = 254;
constexpr size_t DEVHUB_PIN_LEN = 6;
constexpr size_t DEVHUB_REQUEST_MAX = DEVHUB_USER_MAX + 13;
constexpr size_t DEVHUB_HOST_SIZE = 256;

// Writes the select request for the first user_len bytes of user (at most DEVHUB_USER_MAX)
// and a six-digit pin; returns its length.
uint32_t devhub_build_request(const char *user, size_t user_len, const char *pin, uint8_t type,
                              uint32_t sn, uint8_t *out);

// Reads the host of a redirect answer of len bytes (status word included) into host
// (DEVHUB_HOST_SIZE). False with the reason in why when the answer is malformed.
bool devhub_parse_redirect(const uint8_t *answer, uint32_t len, char *host, char *why,
                           size_t why_size);

// Selects the VCI behind the relay the link leads to. 0 when found, DEVHUB_REDIRECT with the
// host in redirect_host (DEVHUB_HOST_SIZE), or the refusal.
int32_t devhub_select(J2534_com &link, const char *user_info, const char *pin, uint32_t sn,
                      uint8_t type, char *redirect_host);
