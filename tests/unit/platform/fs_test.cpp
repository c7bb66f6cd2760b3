// Platform file layer: regular-file opens, close-on-exec, file status, listing, clocks.
#include "platform/clock.h"
#include "platform/fs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::read_file;
using testsupport::write_file;

namespace {

// mkdtemp rewrites its template in place, so the path is copied into a writable, terminated
// buffer. Failure yields "", which SetUp asserts against.
std::string make_temp_dir() {
    std::string tmpl = testsupport::config_home() + "/fs-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// Each test gets its own fresh directory under the config home.
class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    std::string dir_;
};

// Every mode is close-on-exec and keeps fopen's meaning.
TEST_F(FsTest, OpenIsCloseOnExecAndKeepsFopenModes) {
    // When write is set it is written and the file must then hold after; otherwise "old" is read
    // back. "r+" overwrites from the start ("NE" over "old" gives "NEd"), "a+" appends ("old!")
    // and "w+" truncates ("x").
    struct mode_case {
        const char *mode;
        const char *write; // nullptr: read "old" instead
        const char *after;
    } cases[] = {
        {"r", nullptr, "old"}, {"rb", nullptr, "old"}, {"w", "new", "new"},
        {"wb", "new", "new"},  {"a", "new", "oldnew"}, {"ab", "new", "oldnew"},
        {"r+", "NE", "NEd"},   {"w+", "x", "x"},       {"a+", "!", "old!"},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string p = dir_ + "/file";
        write_file(p, "old");
        FILE *f = fs_fopen(p.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        int fd_flags = fcntl(fileno(f), F_GETFD);
        ASSERT_NE(fd_flags, -1);
        EXPECT_TRUE(fd_flags & FD_CLOEXEC);
        // The stream must also be left in blocking mode.
        EXPECT_FALSE(fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
        if (c.write) {
            EXPECT_GE(fputs(c.write, f), 0);
        } else {
            char buf[8] = {};
            EXPECT_EQ(fread(buf, 1, sizeof buf, f), 3u);
            EXPECT_STREQ(buf, "old");
        }
        fclose(f);
        EXPECT_EQ(read_file(p), c.after);
    }

    // Write modes create a missing file; "r" does not.
    std::string fresh = dir_ + "/fresh";
    EXPECT_EQ(fs_fopen(fresh.c_str(), "r"), nullptr);
    FILE *f = fs_fopen(fresh.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // "x" is not an accepted mode, so the open fails even though the file exists.
    EXPECT_EQ(fs_fopen(fresh.c_str(), "x"), nullptr);
}

// A FIFO, a directory or a device is refused at once, and never written.
TEST_F(FsTest, OpenRefusesAllButRegularFilesWithoutBlocking) {
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const char *mode : {"r", "rb", "w", "a", "r+"}) {
        // A non-null sentinel, so the later nullptr check shows that fs_fopen actually ran and
        // returned null.
        FILE *f = reinterpret_cast<FILE *>(1);
        EXPECT_TRUE(testsupport::runs_without_blocking(fifo, [&] {
            f = fs_fopen(fifo.c_str(), mode);
        })) << mode;
        EXPECT_EQ(f, nullptr) << mode;
    }
    // With a reader waiting, a write open still gives nothing and sends nothing.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(fs_fopen(fifo.c_str(), "w"), nullptr);
    char c;
    EXPECT_LE(read(reader, &c, 1), 0);
    close(reader);

    for (const char *mode : {"r", "w", "a"}) {
        EXPECT_EQ(fs_fopen(dir_.c_str(), mode), nullptr) << mode;
        // /dev/null is confirmed below to be a character device, so this refusal covers devices.
        EXPECT_EQ(fs_fopen("/dev/null", mode), nullptr) << mode;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// fs_stat follows links and fs_lstat reports a link itself as other. A dangling link fails stat
// but passes lstat.
TEST_F(FsTest, StatKindsAndLinks) {
    std::string file = dir_ + "/file", sub = dir_ + "/sub", fifo = dir_ + "/fifo";
    write_file(file, "abc");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", (dir_ + "/to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir_ + "/to_sub").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir_ + "/dangling").c_str()), 0);
    // A fixed mtime lets the check through to_file confirm that fs_stat reports the target's time
    // and its 3-byte size.
    const time_t when = 1700000000;
    struct timespec ts[2] = {};
    ts[0].tv_sec = ts[1].tv_sec = when;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);

    struct kind_case {
        const char *name;
        bool stat_ok;
        fs_kind stat_kind;
        bool lstat_ok;
        fs_kind lstat_kind;
    } cases[] = {
        {"file", true, fs_kind::regular, true, fs_kind::regular},
        {"sub", true, fs_kind::directory, true, fs_kind::directory},
        {"fifo", true, fs_kind::other, true, fs_kind::other},
        {"to_file", true, fs_kind::regular, true, fs_kind::other},
        {"to_sub", true, fs_kind::directory, true, fs_kind::other},
        {"dangling", false, fs_kind::other, true, fs_kind::other},
        {"missing", false, fs_kind::other, false, fs_kind::other},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir_ + "/" + c.name;
        fs_info info{};
        ASSERT_EQ(fs_stat(p.c_str(), &info), c.stat_ok);
        if (c.stat_ok) {
            EXPECT_EQ(info.kind, c.stat_kind);
        }
        ASSERT_EQ(fs_lstat(p.c_str(), &info), c.lstat_ok);
        if (c.lstat_ok) {
            EXPECT_EQ(info.kind, c.lstat_kind);
        }
    }
    fs_info info{};
    ASSERT_TRUE(fs_stat((dir_ + "/to_file").c_str(), &info));
    EXPECT_EQ(info.mtime, static_cast<int64_t>(when));
    EXPECT_EQ(info.size, 3u);
}

// Listing an empty directory succeeds with no names; a missing one fails. fs_make_dir returns -1
// when the target exists or its parent is missing. fs_rename replaces an existing target and fails
// once the source is gone.
TEST_F(FsTest, ListMakeAndRename) {
    std::vector<std::string> names;
    EXPECT_TRUE(fs_list_dir(dir_.c_str(), &names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(fs_list_dir((dir_ + "/missing").c_str(), &names));

    EXPECT_EQ(fs_make_dir((dir_ + "/sub").c_str()), 0);
    EXPECT_EQ(fs_make_dir((dir_ + "/sub").c_str()), -1);
    EXPECT_EQ(fs_make_dir((dir_ + "/no/such").c_str()), -1);
    write_file(dir_ + "/a", "A");
    write_file(dir_ + "/b", "B");
    EXPECT_EQ(fs_rename((dir_ + "/a").c_str(), (dir_ + "/b").c_str()), 0);
    EXPECT_EQ(read_file(dir_ + "/b"), "A");
    EXPECT_EQ(fs_rename((dir_ + "/a").c_str(), (dir_ + "/c").c_str()), -1);

    ASSERT_TRUE(fs_list_dir(dir_.c_str(), &names));
    // Sorted because listing order is not fixed. The result shows that "." and ".." are not
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "sub"}));
}

// log_clock_ms must agree with time() to within a second. local_time must match localtime_r once
// both are normalised by mktime, and it fails when given a null output.
TEST(Clock, LogClockIsWallClockAndLocalTimeMatches) {
    uint64_t ms = log_clock_ms();
    time_t now = time(nullptr);
    int64_t diff = static_cast<int64_t>(ms / 1000) - static_cast<int64_t>(now);
    EXPECT_LE(diff < 0 ? -diff : diff, 1);

    struct tm got, want;
    ASSERT_TRUE(local_time(now, &got));
    ASSERT_NE(localtime_r(&now, &want), nullptr);
    EXPECT_EQ(mktime(&got), mktime(&want));
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_FALSE(local_time(now, nullptr));
}

} // namespace
