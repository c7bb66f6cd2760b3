// Log lines, destinations, device log files and their clean-up.
#include "log/j2534_log.h"
#include "log/j2534_log_fmt.h"
#include "log/msg_log.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::read_file;
using testsupport::split_lines;
using testsupport::strip_timestamp;
using testsupport::write_file;

namespace {

// Builds a unique directory under the test config home with mkdtemp, which rewrites the XXXXXX
// suffix in place and so needs a writable, NUL-terminated copy of the template; an empty result
// means creation failed, and SetUp asserts on that.
std::string make_temp_dir() {
    std::string tmpl = testsupport::config_home() + "/log-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// Names come back in readdir order, not sorted; a directory that cannot be opened gives an empty
// list, which the tests also use to show that nothing was created.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// The tests expect an empty string here whenever the slot has no file open, so comparing against
// "" checks that a slot is closed.
std::string dev_path(int slot) {
    char buf[1200];
    log_dev_path(slot, buf, sizeof buf);
    return buf;
}

// Runs fn with file descriptor 1 pointing at fd, then restores it.
void with_stdout_on(int fd, const std::function<void()> &fn) {
    // Flushing first sends text already buffered by stdio to the old descriptor, so it does not
    // end up in fd.
    fflush(stdout);
    // The duplicate keeps the real standard output alive so that descriptor 1 can be pointed back
    // at it afterwards.
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, 1), 1);
    fn();
    // A second flush pushes everything fn printed through stdio into fd before descriptor 1 is
    // switched back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// Reads what is available on fd, waiting up to 1 s for the first byte.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    // The first poll waits up to 1000 ms. Once any byte has arrived, the wait drops to 50 ms, so
    // the loop ends after 50 ms of silence instead of a full second after the last line.
    int wait_ms = 1000;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout (0) or a poll error (negative) ends the read, and whatever has been gathered
        // so far is returned.
        if (poll(&p, 1, wait_ms) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        wait_ms = 50;
    }
    return out;
}

// Each test runs at level 3 in its own temporary directory. TearDown closes every slot and ends
// its session, so no open file or stored line time carries over into the next test.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // g_log_level is a process-wide atomic that many tests change, so the caller's value is
        // saved here and restored in TearDown.
        saved_level_ = g_log_level.load();
        g_log_level.store(3);
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Both calls are needed: closing drops the slot's file, and ending the session drops the
        // slot's stored time, which would otherwise change the next test's first stamp.
        for (int s = 0; s < LOG_SLOTS; ++s) {
            log_dev_close(s);
            log_session_end(s);
        }
        g_log_level.store(saved_level_);
    }

    // Opens the slot's file in dir_ and returns its path.
    std::string open_slot(int slot) {
        // EXPECT is used instead of ASSERT because this helper returns a value. The second check
        // shows that the slot's lines now go to the returned FILE rather than to standard output.
        FILE *f = log_dev_open(slot, dir_.c_str());
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(log_dev_output(slot), f);
        return dev_path(slot);
    }

    std::string dir_;
    int saved_level_ = 3;
};

TEST_F(LogTest, TimestampIsDeltaSincePreviousLineOfSlot) {
    std::string path = open_slot(1);
    // Ending the session clears the slot's stored time, so the next line counts as a first line
    // and is stamped "  0".
    log_session_end(1);
    log_line(1, 'I', "pt_lib", "first\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log_line(1, 'I', "pt_lib", "short %d\n", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log_line(1, 'W', "j1", "long\n");

    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  0 I pt_lib first");

    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("( *)([0-9]+) I pt_lib short 5")))
        << lines[1];
    // Group 2 is the delta in milliseconds. The 5 ms sleep makes it at least 5, and it must stay
    // below 1000 to fit in three columns; for example, 7 must appear as "  7".
    unsigned short_ms = static_cast<unsigned>(std::stoul(m[2]));
    EXPECT_GE(short_ms, 5u);
    ASSERT_LT(short_ms, 1000u);
    char expect[16];
    snprintf(expect, sizeof expect, "%3u", short_ms);
    EXPECT_EQ(lines[1].substr(0, 3), expect) << "right-aligned in three columns";

    // This regex allows no leading spaces. A delta of 1100 ms or more needs four digits, so the
    // field grows past three columns instead of being cut.
    ASSERT_TRUE(std::regex_match(lines[2], m, std::regex("([0-9]+) W j1 long"))) << lines[2];
    EXPECT_GE(std::stoul(m[1]), 1100u);
}

TEST_F(LogTest, TimestampZeroCases) {
    char buf[16];
    // These slots are outside the valid range (OpenRejectsAndFailures shows 16 and -1 are
    // rejected). Because no time is kept for them, both calls return "  0" even when made back to
    // back.
    const int slots[] = {16, 99, -1};
    for (int s : slots) {
        log_timestamp(buf, sizeof buf, s);
        EXPECT_STREQ(buf, "  0") << s;
        log_timestamp(buf, sizeof buf, s);
        EXPECT_STREQ(buf, "  0") << "out-of-range slot keeps no time: " << s;
    }
    log_session_end(2);
    // The first stamp after a session end is "  0", and it also records the time. The second call
    // follows almost at once, so it must be a single digit padded to three columns.
    log_timestamp(buf, sizeof buf, 2);
    EXPECT_STREQ(buf, "  0");
    log_timestamp(buf, sizeof buf, 2);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("  [0-9]"))) << buf;
    // Slots keep separate times.
    log_session_end(3);
    // Slot 3 still gets "  0" here, which shows that the calls on slot 2 did not set slot 3's
    // time.
    log_timestamp(buf, sizeof buf, 3);
    EXPECT_STREQ(buf, "  0");
}

TEST_F(LogTest, ColoursOnlyOnTerminal) {
    struct termios raw;
    // Raw mode on the pty stops the terminal layer from turning "\n" into "\r\n", which would
    // break the byte-exact comparisons below.
    cfmakeraw(&raw);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    // With no file open on slot 5, log_dev_output falls back to stdout, and descriptor 1 is
    // redirected to the pty slave.
    log_dev_close(5);

    struct colour_case {
        char level;
        const char *colour;
    };
    const colour_case cases[] = {
        {'E', "\33[31m"}, {'W', "\33[33m"}, {'I', "\33[32m"}, {'D', "\33[0m"}, {'V', "\33[90m"},
    };
    // Level 4 lets V lines through; LevelFilter shows that V needs level 4.
    g_log_level.store(4);
    for (const colour_case &c : cases) {
        std::string got;
        with_stdout_on(slave, [&] {
            // The session is ended inside the redirect so that each line's stamp is exactly "  0".
            log_session_end(5);
            log_line(5, c.level, "pt_dll", "boom %d\n", 7);
        });
        // Reading from the master side collects what the logger wrote to the slave.
        got = drain(master);
        std::string plain = std::string("  0 ") + c.level + " pt_dll boom 7";
        // The reset code comes before the newline, so the colour wraps only the text of the line.
        EXPECT_EQ(got, std::string(c.colour) + plain + "\33[0m\n") << c.level;
    }

    // Headers and host comments carry no colour, even on a terminal.
    with_stdout_on(slave, [&] {
        // The session start writes a header line. The session end that follows makes the comment's
        // stamp "  0", so exactly two lines are expected.
        log_session_start(5);
        log_session_end(5);
        log_host_comment(5, "note");
    });
    std::vector<std::string> lines = split_lines(drain(master));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find('\33'), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "  0 # note");
    close(slave);
    close(master);

    // Standard output redirected to a file: no escape codes.
    std::string out_path = dir_ + "/stdout.txt";
    // The same E line sent to a regular file instead of a terminal must come out as plain text.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    with_stdout_on(fd, [&] {
        log_session_end(5);
        log_line(5, 'E', "pt_dll", "boom %d\n", 7);
    });
    close(fd);
    EXPECT_EQ(read_file(out_path), "  0 E pt_dll boom 7\n");

    // A device log file: no escape codes either.
    std::string path = open_slot(5);
    log_session_end(5);
    log_line(5, 'E', "pt_dll", "boom %d\n", 7);
    EXPECT_EQ(read_file(path), "  0 E pt_dll boom 7\n");
}

TEST_F(LogTest, LevelFilter) {
    // LevelFilter: each level lets through a longer prefix of "EWIDV", and -1 and 0 both let
    // through only E. Across all six passes the file should therefore hold 1+1+2+3+4+5 = 16 lines.
    std::string path = open_slot(4);
    struct level_case {
        int level;
        const char *written;
    };
    const level_case cases[] = {
        {-1, "E"}, {0, "E"}, {1, "EW"}, {2, "EWI"}, {3, "EWID"}, {4, "EWIDV"},
    };
    std::vector<std::string> expect;
    for (const level_case &c : cases) {
        g_log_level.store(c.level);
        for (char l : std::string("EWIDV")) {
            // The text carries the pass's level number, so a line that leaked from the wrong pass
            // would not match its expected entry.
            log_line(4, l, "pt_lib", "at %d\n", c.level);
            bool on = std::string(c.written).find(l) != std::string::npos;
            // log_enabled must agree with what actually reaches the file, letter by letter.
            EXPECT_EQ(log_enabled(l), on) << c.level << " " << l;
            if (on) expect.push_back(std::string(1, l) + " pt_lib at " + std::to_string(c.level));
        }
    }
    std::vector<std::string> got;
    // Stamps are stripped because the deltas between lines vary from run to run.
    for (const std::string &line : split_lines(read_file(path)))
        got.push_back(strip_timestamp(line));
    EXPECT_EQ(got, expect);
}

TEST_F(LogTest, NewFileNameAndSessionHeader) {
    // The file name carries the local time of the open, to the second. The clock may tick during
    // the open, so every second from before to after is accepted as a match.
    time_t before = time(nullptr);
    std::string path = open_slot(3);
    time_t after = time(nullptr);
    log_session_start(3);
    log_line(3, 'I', "pt_dll", "hello\n");

    std::smatch m;
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(path, dir_ + "/" + name);
    // The name has the form id<slot>_<YYYYmmdd>_<HHMMSS>.mlog; group 1 captures the date and time
    // part.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("id3_([0-9]{8}_[0-9]{6})\\.mlog"))) << name;
    bool stamp_ok = false;
    for (time_t t = before; t <= after; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char s[32];
        strftime(s, sizeof s, "%Y%m%d_%H%M%S", &tm);
        stamp_ok |= m[1] == s;
    }
    EXPECT_TRUE(stamp_ok) << name;

    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    // The header is "# v2", a local date and time, and fixed dll and api fields.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("# v2 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "dll:2\\.0\\.0\\.213 api:04\\.04")))
        << lines[0];
    // The session start sets the time, so the next line is not the "  0" of a first line.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("  [0-9] I pt_dll hello"))) << lines[1];

    // Two digit slot numbers are written as is.
    FILE *f = log_dev_open(15, dir_.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(std::regex_match(dev_path(15), std::regex(".*/id15_[0-9]{8}_[0-9]{6}\\.mlog")));
}

TEST_F(LogTest, NoHeaderAtLevelMinusOne) {
    std::string path = open_slot(3);
    // At level -1 log_session_start writes no header, yet an E line is still written because level
    // -1 lets E through.
    g_log_level.store(-1);
    log_session_start(3);
    log_line(3, 'E', "pt_dll", "still\n");
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(strip_timestamp(lines[0]), "E pt_dll still");
}

TEST_F(LogTest, OpenRejectsAndFailures) {
    // None of these rejected opens (slot out of range, null or empty folder, level -1) may create
    // a file or attach the slot, as the checks after them show.
    EXPECT_EQ(log_dev_open(16, dir_.c_str()), nullptr);
    EXPECT_EQ(log_dev_open(-1, dir_.c_str()), nullptr);
    EXPECT_EQ(log_dev_open(0, nullptr), nullptr);
    EXPECT_EQ(log_dev_open(0, ""), nullptr);
    g_log_level.store(-1);
    EXPECT_EQ(log_dev_open(0, dir_.c_str()), nullptr);
    g_log_level.store(3);
    EXPECT_TRUE(list_dir(dir_).empty());
    EXPECT_EQ(log_dev_output(0), stdout);
    EXPECT_EQ(dev_path(0), "");

    // A folder that cannot be created leaves the slot's current file in place.
    FILE *first = log_dev_open(0, dir_.c_str());
    ASSERT_NE(first, nullptr);
    // A regular file named "plain" makes "plain/sub" impossible to create, because one component
    // of the path is not a directory.
    write_file(dir_ + "/plain", "x");
    EXPECT_EQ(log_dev_open(0, (dir_ + "/plain/sub").c_str()), nullptr);
    EXPECT_EQ(log_dev_output(0), first);
    log_line(0, 'E', "pt_dll", "kept\n");
    // Reading the file through dev_path(0) also shows that the slot's recorded path still names
    // the first file.
    EXPECT_EQ(strip_timestamp(read_file(dev_path(0))), "E pt_dll kept\n");

    // A missing folder is created (one level).
    std::string fresh = dir_ + "/vklogs";
    ASSERT_NE(log_dev_open(0, fresh.c_str()), nullptr);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // umask cannot be read without also being set, so it is set to 0 and immediately put back. The
    // new folder is expected to be 0755 filtered by that mask; a mask of 022 leaves 0755.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    // The only entry is the log file that this open created.
    EXPECT_EQ(list_dir(fresh).size(), 1u);
}

TEST_F(LogTest, OutputDestination) {
    // Out-of-range slots and slots with no file both report stdout. Opening slot 9 leaves its
    // neighbour, slot 8, on stdout.
    EXPECT_EQ(log_dev_output(16), stdout);
    EXPECT_EQ(log_dev_output(-1), stdout);
    EXPECT_EQ(log_dev_output(9), stdout);
    FILE *f = log_dev_open(9, dir_.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log_dev_output(9), f);
    EXPECT_EQ(log_dev_output(8), stdout);
    log_dev_close(9);
    EXPECT_EQ(log_dev_output(9), stdout);
    EXPECT_EQ(dev_path(9), "");
    log_dev_close(9); // closing again, and out of range, is harmless
    log_dev_close(16);
    log_dev_close(-1);
}

TEST_F(LogTest, OpeningTwiceClosesFirstKeepsSecond) {
    std::string dir_a = dir_ + "/a", dir_b = dir_ + "/b";
    // Neither folder exists yet, so each open also creates its folder.
    FILE *a = log_dev_open(6, dir_a.c_str());
    ASSERT_NE(a, nullptr);
    int fd_a = fileno(a);
    std::string path_a = dev_path(6);
    log_line(6, 'E', "pt_lib", "one\n");

    FILE *b = log_dev_open(6, dir_b.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // F_GETFD on a closed descriptor fails with EBADF, which shows that the second open closed the
    // first file.
    EXPECT_EQ(fcntl(fd_a, F_GETFD), -1) << "first file still open";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(log_dev_output(6), b);
    std::string path_b = dev_path(6);
    // rfind at position 0 is a starts-with test: the new path must lie in folder b and carry the
    // slot's prefix.
    EXPECT_EQ(path_b.rfind(dir_b + "/id6_", 0), 0u) << path_b;
    log_line(6, 'E', "pt_lib", "two\n");

    // Each file holds only the line written while it was the slot's output.
    EXPECT_EQ(strip_timestamp(read_file(path_a)), "E pt_lib one\n");
    EXPECT_EQ(strip_timestamp(read_file(path_b)), "E pt_lib two\n");
}

TEST_F(LogTest, CleanupDeletesOnlyOldLogFiles) {
    struct file_case {
        const char *name;
        int age_days;
        bool kept;
    };
    // Only names ending in ".mlog" that are older than a threshold between 29 and 31 days are
    // removed. A bare ".mlog" is removed; "mlog" without the dot and ".mlog.bak" are kept; other
    // files are kept whatever their age.
    const file_case cases[] = {
        {"id0_20240101_120000.mlog", 31, false},
        {"id1_20240101_120000.mlog", 29, true},
        {"notes.txt", 31, true},
        {"id2_20240101_120000.mlog.bak", 31, true},
        {"mlog", 31, true},
        {".mlog", 31, false},
        {"id3_20240101_120000.mlog", 0, true},
    };
    time_t now = time(nullptr);
    for (const file_case &c : cases) {
        std::string p = dir_ + "/" + c.name;
        write_file(p, "x");
        struct timespec ts[2];
        // Both access and modification times are set back by age_days * 86400 s; for example, 31
        // days is 2678400 s.
        ts[0].tv_sec = ts[1].tv_sec = now - static_cast<time_t>(c.age_days) * 86400;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << c.name;
    }
    log_cleanup_old_files(dir_.c_str());
    for (const file_case &c : cases) {
        struct stat st;
        EXPECT_EQ(stat((dir_ + "/" + c.name).c_str(), &st) == 0, c.kept) << c.name;
    }

    // Nothing to clean: no crash, nothing else touched.
    log_cleanup_old_files(nullptr);
    log_cleanup_old_files("");
    log_cleanup_old_files((dir_ + "/missing").c_str());
}

// Only regular files are removed: a link is neither followed nor removed,
// however old the link or what it points to.
TEST_F(LogTest, CleanupRemovesRegularFilesOnly) {
    // The "outside" folder holds an old log that a link points at, to show that cleanup never
    // reaches through a link into another folder.
    const std::string logs = dir_ + "/logs", outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const std::string theirs = outside + "/id9_20240101_120000.mlog";
    write_file(theirs, "theirs");
    write_file(logs + "/target.txt", "x");
    write_file(logs + "/id0_20240101_120000.mlog", "old");
    // The links are absolute to outside, relative to a non-log file, relative to an old log in the
    // same folder, and dangling. A fifo and a directory also carry the .mlog ending.
    ASSERT_EQ(symlink(theirs.c_str(), (logs + "/away.mlog").c_str()), 0);
    ASSERT_EQ(symlink("target.txt", (logs + "/near.mlog").c_str()), 0);
    ASSERT_EQ(symlink("id0_20240101_120000.mlog", (logs + "/self.mlog").c_str()), 0);
    ASSERT_EQ(symlink("missing", (logs + "/dangling.mlog").c_str()), 0);
    ASSERT_EQ(mkfifo((logs + "/pipe.mlog").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((logs + "/folder.mlog").c_str(), 0755), 0);

    struct entry_case {
        std::string path;
        bool link;
        bool kept;
    };
    // Of these entries, only the genuine old regular log file is expected to go.
    const entry_case cases[] = {
        {theirs, false, true},
        {logs + "/target.txt", false, true},
        {logs + "/id0_20240101_120000.mlog", false, false},
        {logs + "/away.mlog", true, true},
        {logs + "/near.mlog", true, true},
        {logs + "/self.mlog", true, true},
        {logs + "/dangling.mlog", true, true},
        {logs + "/pipe.mlog", false, true},
        {logs + "/folder.mlog", false, true},
    };
    // Links and the files behind them are 40 days old.
    struct timespec ts[2] = {};
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - 40 * 86400;
    // AT_SYMLINK_NOFOLLOW ages the link itself, and flag 0 ages the target, so every link and
    // every file behind it is 40 days old.
    for (const entry_case &c : cases)
        ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), ts, c.link ? AT_SYMLINK_NOFOLLOW : 0), 0)
            << c.path;

    log_cleanup_old_files(logs.c_str());
    for (const entry_case &c : cases) {
        struct stat st;
        // lstat is used so that a kept link counts as present even when it is dangling.
        EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.kept) << c.path;
    }
}

TEST_F(LogTest, LogFileIsCloseOnExec) {
    FILE *f = log_dev_open(10, dir_.c_str());
    ASSERT_NE(f, nullptr);
    // F_GETFD returns the descriptor flags, and FD_CLOEXEC among them means the descriptor is
    // closed on exec.
    int flags = fcntl(fileno(f), F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "a child process would inherit the log file";
}

TEST_F(LogTest, HostCommentWhateverTheLevel) {
    std::string path = open_slot(2);
    // Host comments bypass the level filter, so they are written even at -1.
    g_log_level.store(-1);
    log_session_end(2);
    // The text is written literally, not used as a format, so "%s" and the lone "%" appear
    // unchanged.
    log_host_comment(2, "host says %s 100%");
    log_host_comment(2, nullptr);
    log_host_comment(2, "");
    std::vector<std::string> lines = split_lines(read_file(path));
    // Two lines show that nullptr wrote nothing, while the empty string still wrote a "# " line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  0 # host says %s 100%");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("  [0-9] # "))) << lines[1];
}

// Writers log to one slot while its file is closed and reopened; every line
// that lands anywhere (a log file or standard output) must be whole.
TEST_F(LogTest, ConcurrentWritersAndReopen) {
    // Four writers at 1500 lines each give 6000 lines, each with a 120-byte payload, which makes
    // torn writes more likely to show.
    const int slot = 7;
    const int writers = 4;
    const int lines_per_writer = 1500;
    const std::string payload(120, 'x');

    std::string out_path = dir_ + "/stdout.txt";
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string logs = dir_ + "/logs";
    std::atomic<int> open_failures{0};
    std::atomic<int> reopens{0};

    with_stdout_on(fd, [&] {
        std::atomic<bool> done{false};
        // Whenever the slot has no file, during the reopener's close gaps, lines go to stdout,
        // which is redirected to out_path. That is why stdout.txt is checked as well.
        if (!log_dev_open(slot, logs.c_str())) open_failures++;
        std::thread reopener([&] {
            while (!done.load()) {
                log_dev_close(slot);
                std::this_thread::yield();
                if (!log_dev_open(slot, logs.c_str())) open_failures++;
                // Every other pass opens a second time while a file is already open, which
                // exercises the path where an open replaces a live file.
                if (reopens.fetch_add(1) % 2) {
                    if (!log_dev_open(slot, logs.c_str())) open_failures++;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<std::thread> pool;
        for (int w = 0; w < writers; ++w) {
            pool.emplace_back([&, w] {
                while (reopens.load() == 0) // the writers run while files change under them
                    std::this_thread::yield();
                for (int i = 0; i < lines_per_writer; ++i)
                    log_line(slot, 'I', "j7", "w%d n%d %s\n", w, i, payload.c_str());
            });
        }
        // Writers are joined first, then the reopener is stopped, then the slot is closed, so no
        // file is left open when the results are read.
        for (std::thread &t : pool)
            t.join();
        done.store(true);
        reopener.join();
        log_dev_close(slot);
    });
    close(fd);
    EXPECT_EQ(open_failures.load(), 0);
    EXPECT_GT(reopens.load(), 0);

    // Group 1 is the stamp. A line matches only if its stamp, tag and full payload all arrived
    // together.
    const std::regex whole(" *([0-9]+) I j7 w[0-9] n[0-9]+ " + payload);
    std::vector<std::string> sources = {out_path};
    for (const std::string &n : list_dir(logs))
        sources.push_back(logs + "/" + n);
    size_t total = 0;
    for (const std::string &src : sources) {
        std::string text = read_file(src);
        // A NUL byte anywhere in the text fails the check, as does a file that does not end in a
        // newline.
        EXPECT_EQ(text.find('\0'), std::string::npos) << src;
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n') << src;
        }
        for (const std::string &line : split_lines(text)) {
            ++total;
            std::smatch m;
            if (!std::regex_match(line, m, whole)) {
                ADD_FAILURE() << src << ": torn line: " << line.substr(0, 80);
                break;
            }
            // Racing writers must never see a wrapped (negative) delta.
            EXPECT_LT(std::stoul(m[1]), 100000ul) << line.substr(0, 20);
        }
    }
    // At least one line must have landed somewhere, so an empty result cannot pass.
    EXPECT_GT(total, 0u);
}

} // namespace

TEST_F(LogTest, ReopenWithinTheSameSecondKeepsTheEarlierSession) {
    // Names resolve only to the second, so the reopen may reuse the first file's name. Either way,
    // one file holding both lines or two files, neither session's line may be lost.
    std::string first = open_slot(8);
    log_line(8, 'E', "pt_lib", "first session\n");
    log_dev_close(8);
    std::string second = open_slot(8);
    log_line(8, 'E', "pt_lib", "second session\n");
    log_dev_close(8);
    std::string all = read_file(first) + (second == first ? "" : read_file(second));
    EXPECT_NE(all.find("E pt_lib first session\n"), std::string::npos);
    EXPECT_NE(all.find("E pt_lib second session\n"), std::string::npos);
}

// Every kind of line, byte for byte as the writer has always produced it.
TEST_F(LogTest, LinesOfEveryLevelAndKind) {
    // Every expected text below is checked byte for byte, including the message lines that
    // add_msg_list renders for rx and tx.
    std::string path = open_slot(11);
    g_log_level.store(4);
    pt_msg_t rx{};
    rx.ProtocolID = ISO15765;
    rx.RxStatus = 0x80;
    rx.Timestamp = 12345678;
    rx.DataSize = 7;
    const uint8_t rx_data[] = {0x00, 0x00, 0x07, 0xE8, 0xF1, 0x06, 0x50};
    memcpy(rx.Data, rx_data, sizeof rx_data);
    pt_msg_t tx{};
    tx.ProtocolID = CAN;
    tx.TxFlags = 0x100;
    tx.DataSize = 7;
    const uint8_t tx_data[] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x03};
    memcpy(tx.Data, tx_data, sizeof tx_data);

    struct line_case {
        std::function<void()> write;
        std::string text;
    };
    const line_case cases[] = {
        {[] { log_line(11, 'E', "pt_dll", "open err=%d name=%s\n", -3, "vk0"); },
         "  0 E pt_dll open err=-3 name=vk0\n"},
        {[] { log_line(11, 'W', "j11", "rd %u %u %u > 0 %ums%s\n", 1u, 0u, 1u, 0u, "*"); },
         "  0 W j11 rd 1 0 1 > 0 0ms*\n"},
        {[] { log_line(11, 'I', "pt_lib", "%s 100%%\n", "done"); }, "  0 I pt_lib done 100%\n"},
        {[] { log_line(11, 'D', "s11", "%5.1f|%-4s|%x\n", 2.25, "ab", 255u); },
         "  0 D s11   2.2|ab  |ff\n"},
        {[] { log_line(11, 'V', "ota_tcp", "no newline"); }, "  0 V ota_tcp no newline"},
        {[&] {
             // LogLine builds one entry in steps: add formats text, add_msg_list appends each
             // message on its own tab-indented line, the newline is added last, and write sends it
             // all.
             LogLine line(11, 'I', "j11");
             line.add("rd %u %u %u > %u %ums%s", 1u, 0u, 2u, 2u, 3u, "");
             pt_msg_t two[] = {rx, rx};
             add_msg_list(line, two, 2, false);
             line.append("\n", 1);
             line.write();
         },
         "  0 I j11 rd 1 0 2 > 2 3ms\n\t[7E8:F1]0650 12.345 2 EXT_ADDR\n"
         "\t[7E8:F1]0650 12.345 2 EXT_ADDR\n"},
        {[&] {
             LogLine line(11, 'E', "j11");
             line.add("wr %u %u %u > %s %ums", 1u, 0u, 1u, "ERR_TIME_OUT", 1000u);
             add_msg_list(line, &tx, 1, true);
             line.append("\n", 1);
             line.write();
         },
         "  0 E j11 wr 1 0 1 > ERR_TIME_OUT 1000ms\n\t[000007E0]021003 0.000 3 EXT29\n"},
        {[] { log_host_comment(11, "host %s text"); }, "  0 # host %s text\n"},
    };
    // Written at once outside a call, gathered and written when the call ends inside one.
    std::string expect;
    // expect keeps growing, so after the second pass the file must hold both passes' output in
    // order.
    for (bool in_call : {false, true}) {
        {
            // A null unique_ptr means no call scope. In the second pass the LogCall is destroyed
            // at the closing brace, before the file is read.
            std::unique_ptr<LogCall> call(in_call ? new LogCall : nullptr);
            for (const line_case &c : cases) {
                // Ending the session before each case keeps every stamp at "  0".
                log_session_end(11);
                c.write();
                expect += c.text;
            }
        }
        EXPECT_EQ(read_file(path), expect) << in_call;
    }
}

// A call that writes more than the gathering buffer holds, in many lines and in one line of
// half a megabyte: every byte arrives, in order, before the call returns.
TEST_F(LogTest, CallLongerThanTheBuffer) {
    std::string path = open_slot(12);
    g_log_level.store(3);
    pt_msg_t big{};
    big.ProtocolID = CAN;
    // Every message has full data size, so the single 60-message line adds hundreds of kilobytes.
    big.DataSize = PT_MSG_DATA_SIZE;
    std::vector<pt_msg_t> msgs(60, big);
    std::string expect;
    {
        LogCall call;
        for (int i = 0; i < 3000; ++i) {
            log_session_end(12);
            log_line(12, 'I', "j12", "line %04d %s\n", i, std::string(40, 'a' + i % 26).c_str());
            // This builds the same zero padding as %04d; for i = 7, four minus one digit gives
            // "000" followed by "7".
            expect += "  0 I j12 line " + std::string(4 - std::to_string(i).size(), '0') +
                      std::to_string(i) + " " + std::string(40, 'a' + i % 26) + "\n";
            if (i == 1500) {
                log_session_end(12);
                LogLine line(12, 'I', "j12");
                line.text("wr 1 0 60 > 60 0ms");
                add_msg_list(line, msgs.data(), 60, true);
                line.append("\n", 1);
                line.write();
                // All 60 messages are identical, so one rendering from log_msg_line, repeated 60
                // times, gives the expected message lines.
                char one[MSG_LINE_SIZE];
                log_msg_line(one, sizeof one, big, true);
                expect += "  0 I j12 wr 1 0 60 > 60 0ms";
                for (int m = 0; m < 60; ++m)
                    expect += std::string("\n\t") + one;
                expect += "\n";
            }
        }
    }
    // The total must pass half a megabyte, so the call is sure to exceed the gathering buffer.
    ASSERT_GT(expect.size(), 500000u);
    // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not print a
    // half-megabyte diff.
    EXPECT_TRUE(read_file(path) == expect);
}

// Identical lines in a row (time stamps aside) are written once and counted; a different
// line, the end of the file or another level ends the run.
TEST_F(LogTest, RepeatedLinesCollapse) {
    std::string path = open_slot(13);
    {
        LogCall call;
        // The 1000 lines here and the 5 below make 1005 identical lines. The first is written, and
        // the other 1004 are counted.
        for (int i = 0; i < 1000; ++i)
            log_line(13, 'E', "j13", "rd 1 0 1 > connection lost 0ms\n");
    }
    for (int i = 0; i < 5; ++i) {
        LogCall call; // runs span calls
        log_line(13, 'E', "j13", "rd 1 0 1 > connection lost 0ms\n");
    }
    // The same text at level W ends the run, because the level is part of what must match.
    log_line(13, 'W', "j13", "rd 1 0 1 > connection lost 0ms\n");
    log_line(13, 'I', "pt_lib", "other\n");
    log_line(13, 'I', "pt_lib", "other\n");
    log_line(13, 'I', "pt_lib", "other\n");
    // Host comments never collapse: both "# note" lines are expected.
    log_host_comment(13, "note");
    log_host_comment(13, "note");
    log_line(13, 'D', "j13", "once\n");
    log_line(13, 'D', "j13", "once\n");
    // Closing the file ends the open run, which writes "repeated 1 times" for the second "once"
    // line.
    log_dev_close(13);
    std::vector<std::string> got;
    for (const std::string &line : split_lines(read_file(path)))
        got.push_back(strip_timestamp(line));
    std::vector<std::string> expect = {
        "E j13 rd 1 0 1 > connection lost 0ms",
        "E j13 last line repeated 1004 times",
        "W j13 rd 1 0 1 > connection lost 0ms",
        "I pt_lib other",
        "I pt_lib last line repeated 2 times",
        "# note",
        "# note",
        "D j13 once",
        "D j13 last line repeated 1 times",
    };
    EXPECT_EQ(got, expect);
}

// Inside a call lines wait only for a wait on a peer (log_write_pending), an E line or the
// call's end; an E line takes the lines before it along.
TEST_F(LogTest, GatheredLinesGoOutBeforeWaitsAndWithErrors) {
    std::string path = open_slot(15);
    // The first character of text is the level letter, and the message starts at index 2.
    auto at = [&](const char *text) {
        log_session_end(15);
        log_line(15, text[0], "j15", "%s\n", text + 2);
    };
    {
        LogCall call;
        at("I one");
        EXPECT_EQ(read_file(path), "");
        log_write_pending();
        EXPECT_EQ(read_file(path), "  0 I j15 one\n");
        at("I two");
        at("E three");
        EXPECT_EQ(read_file(path), "  0 I j15 one\n  0 I j15 two\n  0 E j15 three\n");
        at("D four");
        {
            LogCall nested; // an inner call's end is not the call's end
            at("I five");
        }
        // "four" and "five" are still held back, because only the outer call's end releases them.
        EXPECT_EQ(read_file(path), "  0 I j15 one\n  0 I j15 two\n  0 E j15 three\n");
    }
    EXPECT_EQ(read_file(path),
              "  0 I j15 one\n  0 I j15 two\n  0 E j15 three\n  0 D j15 four\n  0 I j15 five\n");
}

// Collapsed repeats keep their time: the run's line carries the sum of the dropped lines'
// stamps, so the file's stamps add up to the time that passed.
TEST_F(LogTest, RepeatedLinesKeepTheirTime) {
    std::string path = open_slot(13);
    log_session_end(13);
    auto start = std::chrono::steady_clock::now();
    // Six identical lines about 100 ms apart: the first is written, and the five dropped lines'
    // deltas, about 500 ms in total, go to the run's line.
    for (int i = 0; i < 6; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log_line(13, 'I', "j13", "rd 1 0 1 > 0 0ms\n");
    }
    log_line(13, 'I', "j13", "other\n");
    long passed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(strip_timestamp(lines[1]), "I j13 last line repeated 5 times");
    long sum = 0;
    for (const std::string &l : lines)
        sum += std::stol(l.substr(0, l.find_first_not_of(" 0123456789")));
    EXPECT_GE(std::stol(lines[1]), 500);
    // The stamps should add up to the elapsed steady-clock time, allowing a couple of milliseconds
    // for rounding in each stamp.
    EXPECT_LE(sum, passed + 1);
    EXPECT_GE(sum, passed - 2);
}

// At log_max_mb a file takes only E lines, up to 1 MiB more; one W line says so at each. The
// limit is the file's size, whichever process writes it (to a line or two when two write at once).
TEST_F(LogTest, SizeLimit) {
    // The limit is set to 1 MiB, and it is set back to 64 near the end so later tests are not
    // capped.
    log_set_max_mb(1);
    std::string path = open_slot(14);
    const std::string payload(200, 'p');
    auto info_lines = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            LogCall call;
            // Each line has its own LogCall, so it goes out when that call ends.
            log_line(14, 'I', "j14", "n%d %s\n", i, payload.c_str());
        }
    };
    // Two processes on one file, each writing 60% of the limit.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        info_lines(0, 3000);
        _exit(0);
    }
    info_lines(3000, 3000);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string capped = read_file(path);
    // Each process reads the size before its lines go out, so the other's last line and its
    // note may land in between: the limit holds to those two lines.
    const size_t race_room = 2 * 256;
    EXPECT_LE(capped.size(), 1024u * 1024u + race_room);
    EXPECT_GT(capped.size(), 1024u * 1024u - 1024u);
    // W and E lines alternate, but past the limit only the E lines, about 6000, are taken. That is
    // enough to fill the second MiB, after which nothing more is written.
    for (int i = 0; i < 12000; ++i) {
        LogCall call;
        log_line(14, i % 2 ? 'E' : 'W', "j14", "e%d %s\n", i, payload.c_str());
    }
    log_set_max_mb(64);
    std::string text = read_file(path);
    EXPECT_LE(text.size(), 2u * 1024u * 1024u);
    EXPECT_GT(text.size(), 2u * 1024u * 1024u - 1024u);
    const std::string full = "W pt_dll log file reached log_max_mb 1: error lines only";
    const std::string closed =
        "W pt_dll log file reached log_max_mb 1 and 1 MiB of error lines: no more lines";
    std::vector<std::string> lines = split_lines(text);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(strip_timestamp(lines.back()), closed);
    // I lines, then the note (one per process), then E lines only.
    size_t i = 0, notes = 0;
    for (; i < lines.size() && strip_timestamp(lines[i]).rfind("I j14 n", 0) == 0; ++i) {
    }
    for (; i < lines.size() && strip_timestamp(lines[i]) == full; ++i)
        ++notes;
    EXPECT_GE(notes, 1u);
    EXPECT_LE(notes, 2u);
    size_t errors = 0;
    // Every remaining line except the last (the closing note) must be one of the E lines.
    for (; i + 1 < lines.size(); ++i, ++errors)
        ASSERT_TRUE(
            std::regex_match(strip_timestamp(lines[i]), std::regex("E j14 e[0-9]+ " + payload)))
            << i << ": " << lines[i].substr(0, 60);
    // About 1 MiB of roughly 217-byte E lines comes to some 4800, so more than 4500 are expected.
    EXPECT_GT(errors, 4500u);

    // A new file starts again.
    log_dev_close(14);
    std::string again = open_slot(14);
    log_line(14, 'I', "j14", "new file\n");
    EXPECT_NE(read_file(again).find("I j14 new file\n"), std::string::npos);
}

// The crash report writes the gathered lines of every thread and the runs of repeats not yet
// counted, once; a host that jumps out of the call leaves the thread writing lines at once.
TEST_F(LogTest, CrashPathWritesEveryThreadsGatheredLines) {
    std::string path = open_slot(10);
    std::string other = open_slot(11);
    log_session_end(11);
    // The second identical line opens a run on slot 11 that has not been counted yet.
    log_line(11, 'I', "j11", "again\n");
    log_line(11, 'I', "j11", "again\n");
    std::atomic<int> step{0};
    std::thread worker([&] {
        // The worker's call stays open: after gathering its line, it parks until step 2.
        LogCall call;
        log_session_end(10);
        log_line(10, 'I', "j10", "worker's line\n");
        step.store(1);
        while (step.load() != 2)
            std::this_thread::yield();
    });
    while (step.load() != 1)
        std::this_thread::yield();
    {
        LogCall call;
        log_session_end(10);
        log_line(10, 'D', "j10", "before the fault\n");
        // The main thread's line is still gathered inside its call.
        EXPECT_EQ(read_file(path), "");
        // log_flush_all_pending writes the gathered lines of both threads and the pending repeat
        // count on slot 11.
        log_flush_all_pending();
        std::string both = read_file(path);
        EXPECT_NE(both.find("  0 D j10 before the fault\n"), std::string::npos) << both;
        EXPECT_NE(both.find("  0 I j10 worker's line\n"), std::string::npos) << both;
        const size_t gathered =
            strlen("  0 D j10 before the fault\n") + strlen("  0 I j10 worker's line\n");
        // Exactly those two lines are expected, with nothing duplicated.
        EXPECT_EQ(both.size(), gathered) << both;
        std::vector<std::string> runs = split_lines(read_file(other));
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(strip_timestamp(runs[1]), "I j11 last line repeated 1 times");
        log_session_end(10);
        // After the flush, this thread writes at once even though its LogCall is still open.
        log_line(10, 'D', "j10", "after it\n");
        EXPECT_EQ(read_file(path), both + "  0 D j10 after it\n");
    }
    // The worker's call ends only now, and it must not write its line a second time.
    step.store(2);
    worker.join();
    EXPECT_EQ(read_file(path).size(), strlen("  0 D j10 before the fault\n") +
                                          strlen("  0 I j10 worker's line\n") +
                                          strlen("  0 D j10 after it\n"))
        << "nothing written twice";
}

// A child forked while other threads log finds the writer unlocked: its first lines go out.
TEST_F(LogTest, ForkWhileOtherThreadsLog) {
    std::string path = open_slot(8);
    std::atomic<bool> done{false};
    std::vector<std::thread> pool;
    for (int w = 0; w < 3; ++w)
        pool.emplace_back([&, w] {
            for (int i = 0; !done.load(); ++i) {
                std::unique_ptr<LogCall> call(i % 2 ? new LogCall : nullptr);
                log_line(8, 'I', "j8", "w%d n%d\n", w, i);
                log_host_comment(8, "note");
                if (i % 50 == 0) log_session_start(8);
            }
        });
    int hung = 0, failed = 0;
    // The loop forks up to 60 children and stops at the first one that hangs.
    for (int n = 0; n < 60 && !hung; ++n) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child logs inside a call and then an E line directly. _exit skips destructors and
        // atexit handlers.
        if (child == 0) {
            {
                LogCall call;
                log_line(8, 'I', "j8", "child %d\n", n);
            }
            log_line(8, 'E', "j8", "child %d done\n", n);
            _exit(0);
        }
        int status = 0;
        pid_t got = 0;
        // waitpid with WNOHANG is polled every 5 ms for up to 5000 ms. A result of 0 means the
        // child is still running, so it is counted as hung, killed and reaped.
        for (int ms = 0; ms < 5000 && (got = waitpid(child, &status, WNOHANG)) == 0; ms += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (got == 0) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    done.store(true);
    for (std::thread &t : pool)
        t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    std::string text = read_file(path);
    // Children 0, 30 and 59 are sampled from the start, middle and end of the run.
    for (int n : {0, 30, 59}) {
        EXPECT_NE(text.find(" I j8 child " + std::to_string(n) + "\n"), std::string::npos) << n;
        EXPECT_NE(text.find(" E j8 child " + std::to_string(n) + " done\n"), std::string::npos)
            << n;
    }
}
