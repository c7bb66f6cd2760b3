// A host that faults inside the library gets a crash report and still dies by its signal; a
// host's own faults, handlers and load/unload cycles are left as they were.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "vci_sim.h"

extern char **environ;

namespace {

#define SIGNALS_TO_THE_PROGRAM                                                                     \
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1"

struct Outcome {
    int exit_code = -1; // -1 when ended by a signal
    int signal = 0;
    pid_t pid = -1;
    std::string out, err;
};

// Runs crash_host with its own configuration home; kills it after 30 s. library "-" loads none.
Outcome run_host(const std::vector<std::string> &args, const std::string &config_home,
                 const std::string &library = J2534VK_SO_PATH) {
    static const bool no_cores = [] {
        rlimit none{0, 0};
        return setrlimit(RLIMIT_CORE, &none) == 0;
    }();
    (void)no_cores;
    std::string dir = testsupport::config_home();
    std::string out_path = dir + "/host.out", err_path = dir + "/host.err";
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + config_home,
        // The sanitizers must leave the fault signals to the library and the host.
        "ASAN_OPTIONS=" SIGNALS_TO_THE_PROGRAM ":detect_leaks=0",
        "TSAN_OPTIONS=" SIGNALS_TO_THE_PROGRAM};
    for (char **e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("ASAN_OPTIONS=", 0) &&
            v.rfind("TSAN_OPTIONS=", 0))
            env.push_back(v);
    }
    std::vector<std::string> all = {CRASH_HOST_PATH, library};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome o;
    int rc = posix_spawn(&o.pid, CRASH_HOST_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return o;
    int status = 0;
    for (int waited = 0; waitpid(o.pid, &status, WNOHANG) == 0; waited += 10) {
        if (waited >= 30000) {
            kill(o.pid, SIGKILL);
            waitpid(o.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    o.out = testsupport::read_file(out_path);
    o.err = testsupport::read_file(err_path);
    return o;
}

std::string fresh_home(const std::string &name) {
    std::string home = testsupport::config_home() + "/" + name;
    mkdir(home.c_str(), 0755);
    mkdir((home + "/Morlint").c_str(), 0755);
    return home;
}

std::string report_path(const std::string &home, pid_t pid) {
    return home + "/Morlint/vklogs/crash_" + std::to_string(pid) + ".crash";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The fixed head of a report of a SIGSEGV in process pid.
std::string report_head(pid_t pid) {
    return "=== J2534 CRASH DUMP ===\nVersion: 2.0.0.213\nSignal: SIGSEGV (11)\nPID: " +
           std::to_string(pid) + "\nFault PC: 0x";
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        address_ = testsupport::unique_loopback();
        ASSERT_TRUE(sim_.start(address_));
    }
    std::string device() const { return "vk0;n" + address_; }

    vcisim::Simulator sim_;
    std::string address_;
};

TEST_F(CrashTest, FaultInTheLibraryLeavesAReportAndStillKillsTheHost) {
    std::string home = fresh_home("library");
    Outcome o = run_host({"library", device()}, home);
    ASSERT_EQ(o.signal, SIGSEGV) << o.out << o.err;
    std::string report = testsupport::read_file(report_path(home, o.pid));
    EXPECT_EQ(report.rfind(report_head(o.pid), 0), 0u) << report;
    size_t trace = report.find("\n\nStack trace:\n");
    ASSERT_NE(trace, std::string::npos) << report;
    EXPECT_NE(report.find("libj2534vk_v04_04.so", trace), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');
    EXPECT_EQ(o.err, "");
}

TEST_F(CrashTest, HostHandlerInstalledBeforeLoadStillRunsAfterALibraryFault) {
    std::string home = fresh_home("handler");
    Outcome o = run_host({"--handler", "library", device()}, home);
    EXPECT_EQ(o.exit_code, 42) << o.out << o.err;
    EXPECT_NE(o.out.find("> ok"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - 13), "host handler\n");
    EXPECT_TRUE(exists(report_path(home, o.pid)));
}

// A host that jumps out of its own handler after a library fault is watched as before: a
// second fault gets its report too, and the host's other handlers still run.
TEST_F(CrashTest, AfterARecoveredFaultTheNextIsReportedAndHostHandlersRun) {
    std::string home = fresh_home("recover");
    // The interrupted open keeps its connection: the second fault opens another VCI.
    vcisim::Simulator other;
    std::string other_address = testsupport::unique_loopback();
    ASSERT_TRUE(other.start(other_address));
    Outcome o = run_host({"recover", device(), "vk0;n" + other_address}, home);
    EXPECT_EQ(o.exit_code, 43) << o.out << o.err;
    EXPECT_TRUE(std::regex_search(
        o.out, std::regex("recovered 1\n(.*\n)*recovered 2\n(.*\n)*abort handler\n$")))
        << o.out;
    std::string report = testsupport::read_file(report_path(home, o.pid));
    size_t second = report.find(report_head(o.pid), 1);
    EXPECT_EQ(report.rfind(report_head(o.pid), 0), 0u) << report;
    EXPECT_NE(second, std::string::npos) << report;
    EXPECT_EQ(report.find(report_head(o.pid), second + 1), std::string::npos) << report;
}

// On a first run no configuration folder exists yet: the report makes it.
TEST_F(CrashTest, FirstRunReportMakesTheFolder) {
    std::string home = testsupport::config_home() + "/first-run";
    Outcome o = run_host({"library", device()}, home);
    ASSERT_EQ(o.signal, SIGSEGV) << o.out << o.err;
    std::string report = testsupport::read_file(report_path(home, o.pid));
    EXPECT_EQ(report.rfind(report_head(o.pid), 0), 0u) << report << o.err;
}

TEST_F(CrashTest, WhenNoReportFileCanBeMadeTheReportGoesToStandardError) {
    std::string home = fresh_home("nofile");
    testsupport::write_file(home + "/Morlint/vklogs", "a file where the folder should be");
    Outcome o = run_host({"library", device()}, home);
    ASSERT_EQ(o.signal, SIGSEGV) << o.out;
    EXPECT_EQ(o.err.rfind(report_head(o.pid), 0), 0u) << o.err;
}

// The host's own lines of its output, without the library's log lines (console or header).
std::string host_lines(const std::string &out) {
    static const std::regex log_line("^( *[0-9]+ [A-Z] |# ).*");
    std::string kept, line;
    for (size_t at = 0; at < out.size(); at += line.size() + 1) {
        line = out.substr(at, out.find('\n', at) - at);
        if (!std::regex_match(line, log_line)) kept += line + "\n";
    }
    return kept;
}

size_t count_reports(const std::string &report, pid_t pid) {
    size_t n = 0;
    for (size_t at = report.find(report_head(pid)); at != std::string::npos;
         at = report.find(report_head(pid), at + 1))
        ++n;
    return n;
}

// Each way a host may set up SIGSEGV (SA_NODEFER and a mask of its own among them), with one
// fault in the host and one in the library: the process ends or recovers as the system makes
// it without the library (the same host with no library loaded), and only the library's fault
// is reported, once. A host handler that returns runs once for the library's fault, which then
// ends the process by the default action.
TEST_F(CrashTest, HostSignalSetUpsBehaveAsWithoutTheLibrary) {
    struct Case {
        const char *setup;
        Outcome bare; // the system's own outcome, with no library loaded
    } cases[] = {
        {"none", {-1, SIGSEGV, 0, "", ""}},
        {"siginfo", {42, 0, 0, "siginfo 16\n", ""}},
        {"one-shot", {-1, SIGSEGV, 0, "one-shot\n", ""}},
        {"returning", {99, 0, 0, "returning\nreturning\nreturning\nreturning\nreturning\n", ""}},
        {"recover", {0, 0, 0, "recovered\n", ""}},
        {"ignore", {-1, SIGSEGV, 0, "", ""}},
        {"nodefer", {42, 0, 0, "SIGSEGV open, SIGUSR1 blocked\n", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        if (!testsupport::KERNEL_SIGNALS && std::string(c.setup) == "nodefer") continue;
        Outcome bare =
            run_host({"--setup", c.setup, "host"}, fresh_home(std::string("b") + c.setup), "-");
        EXPECT_EQ(bare.exit_code, c.bare.exit_code);
        EXPECT_EQ(bare.signal, c.bare.signal);
        EXPECT_EQ(bare.out, c.bare.out);
        for (std::string site : {"host", "library"}) {
            SCOPED_TRACE(site);
            std::string home = fresh_home(site + c.setup);
            Outcome o = run_host({"--setup", c.setup, site, device()}, home);
            Outcome want = c.bare;
            // The system would call it again and again; the library's fault ends after one.
            if (c.bare.exit_code == 99 && site == "library")
                want = Outcome{-1, SIGSEGV, 0, "returning\n", ""};
            EXPECT_EQ(o.exit_code, want.exit_code) << o.out << o.err;
            EXPECT_EQ(o.signal, want.signal);
            EXPECT_EQ(host_lines(o.out), want.out);
            EXPECT_EQ(o.err, "");
            std::string report = testsupport::read_file(report_path(home, o.pid));
            EXPECT_EQ(count_reports(report, o.pid), site == "library" ? 1u : 0u) << report;
        }
    }
}

TEST(CrashHostFault, HostFaultsAreLeftToTheHost) {
    struct Case {
        std::vector<std::string> args;
        int exit_code, signal;
        std::string out;
    } cases[] = {
        {{"host"}, -1, SIGSEGV, ""},
        {{"--handler", "host"}, 42, 0, "host handler\n"},
        // A sent signal does not come back by itself: it is handed on, not dropped.
        {{"raise"}, -1, SIGSEGV, ""},
        {{"--handler", "raise"}, 42, 0, "host handler\n"},
    };
    for (const Case &c : cases) {
        std::string home = fresh_home(c.args.back() + std::to_string(c.exit_code));
        Outcome o = run_host(c.args, home);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(o.signal, c.signal) << c.args.back();
        EXPECT_EQ(o.out, c.out) << c.args.back();
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(exists(report_path(home, o.pid)));
    }
}

// A host that lists libraries by loading and unloading them keeps its own fault handling.
TEST(CrashHostFault, LoadUnloadCyclesLeaveNoHandlerThreadOrDescriptor) {
    struct Case {
        std::vector<std::string> args;
        int exit_code, signal;
        std::string last;
    } cases[] = {
        {{"cycles"}, -1, SIGSEGV, ""},
        {{"--handler", "cycles"}, 42, 0, "host handler\n"},
    };
    for (const Case &c : cases) {
        std::string home = fresh_home("cycles" + std::to_string(c.exit_code));
        Outcome o = run_host(c.args, home);
        EXPECT_EQ(o.out, "unloaded\ndescriptors +0, threads +0\n" + c.last) << c.args[0];
        EXPECT_EQ(o.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(o.signal, c.signal) << c.args[0];
        EXPECT_FALSE(exists(report_path(home, o.pid)));
    }
}

} // namespace
