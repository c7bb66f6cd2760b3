// Whom relay links trust: the CA compiled in, else a CA file that only root can have written;
// with neither, relay opens are refused before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "link/transport/trust_anchor.h"
#include "test_support.h"

namespace {

const char PEM[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

struct Found {
    bool ok;
    std::string text; // the PEM, or the reason
};

Found anchor(const char *embedded, const std::string &path) {
    std::string pem;
    char why[256] = "";
    bool ok = relay_trust_anchor(embedded, path.c_str(), &pem, why, sizeof why);
    return {ok, ok ? pem : std::string(why)};
}

} // namespace

TEST(TrustAnchor, CompiledInCaComesFirst) {
    Found f = anchor(PEM, "/nonexistent/relay-ca.pem");
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.text, PEM);
}

// Without a compiled-in CA the file counts only when root alone can have written it and its
// folder: anyone else could otherwise put in a CA of their own.
TEST(TrustAnchor, CaFileOnlyWhenRootAloneCanHaveWrittenIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    std::string dir = testsupport::config_home() + "/etc-j2534vk";
    ASSERT_TRUE(testsupport::make_dir(dir));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string file = dir + "/relay-ca.pem";

    Found f = anchor("", file);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.text, "No relay CA: " + file + " not found");

    testsupport::write_file(file, PEM);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    f = anchor("", file);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.text, PEM);

    struct Row {
        const char *what;
        mode_t file_mode, dir_mode;
        uid_t owner;
        const char *reason;
    } rows[] = {
        {"group may write", 0664, 0755, 0, "not root's alone (owner or write permission)"},
        {"anyone may write", 0646, 0755, 0, "not root's alone (owner or write permission)"},
        {"another owner", 0644, 0755, 1, "not root's alone (owner or write permission)"},
        {"open folder", 0644, 0777, 0, "its folder is not root's alone"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(chmod(file.c_str(), row.file_mode), 0);
        ASSERT_EQ(chmod(dir.c_str(), row.dir_mode), 0);
        ASSERT_EQ(chown(file.c_str(), row.owner, 0), 0);
        f = anchor("", file);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.text, "No relay CA: " + file + " " + row.reason);
        ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }

    std::string link = dir + "/link.pem";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    f = anchor("", link);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.text, "No relay CA: " + link + " is a link");
}
