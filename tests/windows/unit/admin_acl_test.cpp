// A file counts as the administrators' only when its owner and its access list say so: a user
// who could write it, or its folder, could put in a CA of their own.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include <sddl.h>

#include "platform/windows/windows_admin_acl.h"

namespace {

constexpr const char *INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(AdminAcl, OwnerAndAccessListDecide) {
    struct Case {
        std::string sddl;
        bool admin_only;
    } cases[] = {
        // Administrators and SYSTEM in full, users read: as an administrator installs it.
        {"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true},
        {"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;WD)", true},
        {std::string("O:") + INSTALLER + "D:(A;;FA;;;" + INSTALLER + ")(A;;FR;;;BU)", true},
        // Inherited by what is made inside only; a denial takes nothing away from us.
        {"O:BAD:(A;OICIIO;GA;;;CO)(A;OICIIO;FW;;;BU)(A;;FA;;;BA)", true},
        {"O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", true},
        // A user's own file, or one a user may write, append to, re-list or take over.
        {"O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;0x4;;;AU)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;WD;;;WD)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", false},
        // A folder where users may add files (as ProgramData's own list lets them).
        {"O:BAD:(A;CI;0x6;;;BU)(A;;FA;;;BA)", false},
        {"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", false}, // delete what is inside
        // No access list at all.
        {"O:BA", false},
    };
    for (const Case &c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << c.sddl;
        std::string why;
        EXPECT_EQ(windows_admin_only_sd(sd, &why), c.admin_only) << c.sddl << ": " << why;
        EXPECT_EQ(why.empty(), c.admin_only) << c.sddl;
        LocalFree(sd);
    }

    // An access list that is there but null: open to everyone.
    SECURITY_DESCRIPTOR open;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    std::string why;
    EXPECT_FALSE(windows_admin_only_sd(&open, &why));
    EXPECT_EQ(why, "open to everyone (no access list)");
}

} // namespace
