/*
 * Finds the PEM text of the relay CA: the embedded text when it is not empty, otherwise the file
 * at a path. The second overload supplies this build's embedded text and the admin folder's file
 * path.
 */
#include "link/transport/trust_anchor.h"

#include <cstdio>

#include "link/transport/hub_cert.h"
#include "platform/config_dir.h"
#include "platform/fs.h"

bool relay_trust_anchor(const char *embedded, const char *path, std::string *pem, char *why,
                        size_t why_size) {
    if (embedded && *embedded) {
        *pem = embedded;
        return true;
    }
    SysError reason;
    if (fs_read_admin_file(path, RELAY_CA_MAX, pem, &reason)) return true;
    snprintf(why, why_size, "No relay CA: %s %s", path, reason.reason);
    return false;
}

bool relay_trust_anchor(std::string *pem, char *why, size_t why_size) {
    char path[1024] = "";
    // The folder is looked up only when nothing is embedded, so a build with an embedded CA never
    // fails here.
    if (!*J2534_HUB_CERT_PEM && !admin_config_file(RELAY_CA_NAME, path, sizeof path)) {
        snprintf(why, why_size, "No relay CA: no folder for %s", RELAY_CA_NAME);
        return false;
    }
    return relay_trust_anchor(J2534_HUB_CERT_PEM, path, pem, why, why_size);
}
