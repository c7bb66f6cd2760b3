// The CA certificate that relay links trust.
#pragma once

#include <cstddef>
#include <string>

// The file of the relay operator's CA, for a build without an embedded one, in the folder only
// administrators may write (/etc/j2534vk; ProgramData\j2534vk on Windows).
constexpr char RELAY_CA_NAME[] = "relay-ca.pem";
constexpr size_t RELAY_CA_MAX = 64 * 1024;

// The PEM text of the trusted CA: `embedded` when it is not empty, else the file at `path` when
// only root can have written it. False with a last-error text in `why` when there is none.
bool relay_trust_anchor(const char *embedded, const char *path, std::string *pem, char *why,
                        size_t why_size);
// The same for this build: its embedded CA, else the RELAY_CA_NAME file.
bool relay_trust_anchor(std::string *pem, char *why, size_t why_size);
