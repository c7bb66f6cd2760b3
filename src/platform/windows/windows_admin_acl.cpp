/*
 * Decides whether only administrator accounts can change a file or folder, by reading its owner
 * and access list. The path and handle entry points both fetch the owner and DACL and pass the
 * descriptor through checked to windows_admin_only_sd, and checked then frees it. is_admin decides
 * which SIDs count as administrators.
 */
#include "platform/windows/windows_admin_acl.h"

#include <aclapi.h>
#include <sddl.h>

namespace {

// What lets a holder change the object or, for a folder, what it holds.
constexpr ACCESS_MASK CHANGES = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True for the built-in Administrators group, Local System, or the SID given as text below. A null
// or malformed SID never counts. Each well-known SID is built in a stack buffer of
// SECURITY_MAX_SID_SIZE, so it needs no freeing.
bool is_admin(PSID sid) {
    if (!sid || !IsValidSid(sid)) return false;
    for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
        BYTE known[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof known;
        if (CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known)) return true;
    }
    PSID installer = nullptr;
    bool same = ConvertStringSidToSidA(
                    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer) &&
                EqualSid(sid, installer);
    // ConvertStringSidToSidA allocates the SID, so it is freed with LocalFree whether or not it
    // matched.
    if (installer) LocalFree(installer);
    return same;
}

// On a read failure only the reason is set. Otherwise the descriptor the security API allocated is
// checked first and then freed with LocalFree.
bool checked(DWORD error, PSECURITY_DESCRIPTOR sd, std::string *why) {
    if (error != ERROR_SUCCESS) {
        *why = "its access list cannot be read";
        return false;
    }
    bool ok = windows_admin_only_sd(sd, why);
    LocalFree(sd);
    return ok;
}

// Only the owner and the DACL are requested, because the group and the audit list play no part in
// the check.
constexpr SECURITY_INFORMATION WANTED = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

} // namespace

bool windows_admin_only_sd(PSECURITY_DESCRIPTOR sd, std::string *why) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !is_admin(owner)) {
        *why = "not owned by the administrators";
        return false;
    }
    PACL dacl = nullptr;
    // A missing or null DACL grants everyone full access, so it fails. An empty DACL, with
    // AceCount 0, passes because it grants no one anything.
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
        *why = "open to everyone (no access list)";
        return false;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            *why = "its access list cannot be read";
            return false;
        }
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue; // for what is made inside only
        // Deny entries only take rights away, so they cannot open the object to others.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Any other entry kind, such as object or callback entries, is rejected rather than
        // interpreted.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            *why = "its access list has entries of another kind";
            return false;
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        // Granting even one change bit to a non-admin SID fails the whole object. Read-only grants
        // to others are allowed.
        if ((allowed->Mask & CHANGES) && !is_admin(sid)) {
            *why = "writable by others than the administrators";
            return false;
        }
    }
    return true;
}

bool windows_admin_only_path(const char *path, std::string *why) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, WANTED, nullptr, nullptr, nullptr,
                                        nullptr, &sd);
    return checked(error, sd, why);
}

bool windows_admin_only_handle(HANDLE handle, std::string *why) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error =
        GetSecurityInfo(handle, SE_FILE_OBJECT, WANTED, nullptr, nullptr, nullptr, nullptr, &sd);
    return checked(error, sd, why);
}
