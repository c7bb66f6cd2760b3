// The vci-sim program on the configuration's current device, and a host that opens
// that device without naming it; vci-sim on a pseudo-terminal; vci-sim as relays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <j2534vk/j2534vk.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

// posix_spawn is given this so each spawned program inherits the test's environment.
extern char **environ;

namespace {

// Returns true once a TCP connect to addr:port succeeds, and closes the socket at once. While the
// program is still starting, the connect is refused and this returns false. 53983 matches the port
// vci-sim reports in its "listening on" line.
bool listening(const std::string &addr, uint16_t port = 53983) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Starts vci-sim with these arguments; its process id, or -1.
pid_t spawn_sim(std::vector<std::string> args) {
    // The program name goes in as argv[0]. The pointers point into args, which stays alive until
    // this returns, and posix_spawn requires the trailing null.
    std::vector<char *> argv;
    args.insert(args.begin(), "vci-sim");
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so any nonzero result maps to
    // -1.
    if (posix_spawn(&pid, VCI_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Sends SIGTERM and waits. The result is true only for a normal exit with status 0, so a crash or
// a death by signal counts as failure.
bool stops_cleanly(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// current_interface 1 picks the second entry, the network interface at addr, over the serial one.
// So --from-config must listen there, and PassThruOpen(nullptr) must reach it. The "FW:77;" prefix
// set with --fw proves the open reached this program.
TEST(VciSimProgram, ListensOnTheConfiguredDeviceThatAHostOpensByDefault) {
    std::string addr = testsupport::unique_loopback();
    std::string dir = testsupport::config_home() + "/Morlint";
    // The mkdir result is ignored, so a directory left by an earlier test is fine.
    mkdir(dir.c_str(), 0755);
    testsupport::write_file(
        dir + "/j2534.json",
        R"({"current_device":0,"devices":[{"sn":"VK7","current_interface":1,"interface":[)"
        R"({"type":"c","device_name":"/dev/null"},{"type":"n","ip":")" +
            addr + R"("}]}]})");

    std::string program = VCI_SIM_PATH;
    char arg0[] = "vci-sim", arg1[] = "--from-config", arg2[] = "--fw", arg3[] = "77";
    char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    bool up = false;
    // Polls up to 100 times, 20 ms apart, which gives about 2 s for the program to start
    // listening.
    for (int i = 0; i < 100 && !(up = listening(addr)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(up);

    uint32_t id = 5;
    EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    char fw[80];
    EXPECT_EQ(PassThruReadVersion(id, fw, nullptr, nullptr), STATUS_NOERROR);
    // rfind with position 0 is a prefix check.
    EXPECT_EQ(std::string(fw).rfind("FW:77;", 0), 0u) << fw;
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(VciSimProgram, ServesAPseudoTerminalWhosePathItPrints) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end and its copy of the read end is closed. The
    // parent then closes its own write end, so a read sees end of file if the child exits.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string program = VCI_SIM_PATH;
    char arg0[] = "vci-sim", arg1[] = "--pty", arg2[] = "--sn", arg3[] = "0x0D0A1311";
    char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The normal path sets pid to -1 after its own SIGTERM and wait, so the destructor never
    // signals a process that was already reaped.
    struct Reaper { // kills the program when an assertion ends the test early
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    // Reads from fd until `want` bytes came or 2 s passed.
    auto read_n = [](int fd, size_t want) {
        std::string got;
        char c;
        while (got.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0 || read(fd, &c, 1) != 1) break;
            got += c;
            if (want == SIZE_MAX && c == '\n') break;
        }
        return got;
    };
    std::string line = read_n(out[0], SIZE_MAX);
    close(out[0]);
    ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
    // Drops the trailing newline to leave the device path.
    std::string path = line.substr(0, line.size() - 1);

    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode stops the line discipline from echoing or translating bytes. Otherwise reply bytes
    // such as 0x0A or 0x0D could be altered.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // Before any request, the program first sends a fixed greeting on the terminal.
    EXPECT_EQ(read_n(fd, 7), "VKSIM\r\n");
    const unsigned char req[] = {0x55, 0x49, 0x00, 0x20, 0x00}; // read version, seq 1
    ASSERT_EQ(write(fd, req, sizeof req), ssize_t(sizeof req));
    std::string reply = read_n(fd, 17);
    ASSERT_EQ(reply.size(), 17u);
    // A reply is 17 bytes. Its serial field, bytes 12 to 15, holds --sn 0x0D0A1311 least
    // significant byte first: 11 13 0A 0D.
    EXPECT_EQ(reply.substr(0, 4), std::string("\x55\x49\x0C\x40", 4));
    EXPECT_EQ(reply.substr(12, 4), "\x11\x13\x0A\x0D"); // serial, untouched by the line
    close(fd);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A relay that redirects to a second one, behind which the VCI answers; the host selects again
// on the open device through the export.
TEST(VciSimProgram, RelaysRedirectAndForward) {
    std::string first = testsupport::unique_loopback(), second = testsupport::unique_loopback();
    // The first relay redirects a select to the second. The second relay fronts the VCI and
    // reports firmware 77. Both relays are polled on port 53984, not on the default.
    pid_t a = spawn_sim({"--listen", first, "--relay", "--select", "redirect:" + second});
    pid_t b = spawn_sim({"--listen", second, "--relay", "--cert", "wrong-name", "--fw", "77"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    bool up = false;
    for (int i = 0; i < 100 && !(up = listening(first, 53984) && listening(second, 53984)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(up);

    uint32_t id = 5;
    // The h: field names the first relay. The u: and s: values match the "me" and 42 passed to
    // PassThruDevHubSelect below.
    std::string name = "vk0;h:" + first + ";u:me;s:42";
    ASSERT_EQ(PassThruOpen(&name[0], &id), STATUS_NOERROR);
    char fw[80];
    EXPECT_EQ(PassThruReadVersion(id, fw, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(std::string(fw).rfind("FW:77;", 0), 0u) << fw;
    char host[256] = "x";
    // A second select on the open device succeeds and leaves host empty, while an id one above the
    // open one is refused.
    EXPECT_EQ(PassThruDevHubSelect(id, "me", nullptr, 42, 1, host), STATUS_NOERROR);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(PassThruDevHubSelect(id + 1, "me", nullptr, 42, 1, host), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);

    EXPECT_TRUE(stops_cleanly(a));
    EXPECT_TRUE(stops_cleanly(b));
}

TEST(VciSimProgram, RefusesAMalformedVehicleFileWithFileLineAndReason) {
    const std::string path = testsupport::config_home() + "/bad_vehicle.json";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\"ecus\": [\n  {\"name\": \"engine\", \"request_id\": \"7E0\"}\n]}\n", f);
    fclose(f);
    const std::string command = std::string(VCI_SIM_PATH) + " --listen " +
                                testsupport::unique_loopback() + " --vehicle " + path + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    // A single fread of up to 511 bytes collects the whole message, since the program exits after
    // writing it.
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    const int status = pclose(p);
    EXPECT_EQ(std::string(buf, n), "vci-sim: " + path + ":2: \"response_id\" is missing\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    unlink(path.c_str());
}

// --vehicle without a file takes the shipped one, which the build puts where an install does:
// share/j2534vk beside the program's folder.
TEST(VciSimProgram, VehicleWithoutAPathTakesTheShippedOne) {
    const std::string addr = testsupport::unique_loopback();
    // The shell prints its own pid and then exec replaces the shell with vci-sim under the same
    // pid. The pid read first is therefore the program's, and SIGTERM reaches it directly instead
    // of the shell.
    const std::string command = "echo $$; exec " + std::string(VCI_SIM_PATH) + " --listen " + addr +
                                " --vehicle --no-greet";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char pid[32] = {}, first[512] = {}, second[512] = {};
    ASSERT_TRUE(fgets(pid, sizeof pid, p) && fgets(first, sizeof first, p) &&
                fgets(second, sizeof second, p));
    kill(atoi(pid), SIGTERM);
    pclose(p);
    std::string dir = VCI_SIM_PATH;
    // The shipped file is looked up relative to the program's folder. It is compared byte for byte
    // with share/vehicle.json in the source tree, found by cutting __FILE__ at "/tests/".
    dir.erase(dir.rfind('/'));
    const std::string shipped = dir + "/../share/j2534vk/vehicle.json";
    EXPECT_EQ(std::string(first), "vehicle " + shipped + "\n");
    EXPECT_EQ(std::string(second), "listening on " + addr + ":53983\n");
    std::string source = __FILE__;
    source = source.substr(0, source.rfind("/tests/")) + "/share/vehicle.json";
    EXPECT_EQ(testsupport::read_file(shipped), testsupport::read_file(source));
}

// A network VCI asked to restart into its boot loader becomes one: the boot loader answers
// on the same address with the serial number given; after a flash it comes back as its
// application, reporting the version the image holds at offset 0x1C.
TEST(VciSimProgram, StartBootSwitchesToTheBootLoaderAndAFlashBack) {
    std::string addr = testsupport::unique_loopback();
    std::string dir = testsupport::config_home() + "/Morlint";
    mkdir(dir.c_str(), 0755);
    // The configuration's current device has a single network interface at addr; BootAbout and
    // BootWriteFlash below are given no address.
    testsupport::write_file(dir + "/j2534.json",
                            R"({"current_device":0,"devices":[{"sn":"S3","current_interface":0,)"
                            R"("interface":[{"type":"n","ip":")" +
                                addr + R"("}]}]})");
    pid_t pid = spawn_sim({"--listen", addr, "--sn", "31337", "--boot-type", "0xFF04"});
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int i = 0; i < 100 && !(up = listening(addr)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(up);
    std::string name = "vk0;n" + addr;
    uint32_t id = 0;
    ASSERT_EQ(PassThruOpen(&name[0], &id), STATUS_NOERROR);
    EXPECT_EQ(StartBoot(id), STATUS_NOERROR);
    PassThruClose(id);

    uint32_t version = 0, sn = 0;
    int32_t r = -1;
    // Polls BootAbout up to 50 times, 50 ms apart, while the program restarts as the boot loader.
    // A result of 0 means it answered.
    for (int i = 0; i < 50 && (r = BootAbout(&version, &sn)) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sn, 31337u);

    // The image is 0x70000 seeded random bytes with the version stored at 0x1C least significant
    // byte first: 0x12 × 256 + 0x67 = 4711.
    std::vector<uint8_t> image = testsupport::random_bytes(0x70000, 5);
    const uint8_t version_bytes[4] = {0x67, 0x12, 0, 0}; // 4711
    memcpy(image.data() + 0x1C, version_bytes, 4);
    ASSERT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr), 0);
    int32_t opened = -1;
    // After the flash, the open is retried until the application answers again.
    for (int i = 0; i < 50 && (opened = PassThruOpen(&name[0], &id)) != STATUS_NOERROR; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(opened, STATUS_NOERROR);
    char fw[80] = "", dll[80] = "", api[80] = "";
    EXPECT_EQ(PassThruReadVersion(id, fw, dll, api), STATUS_NOERROR);
    EXPECT_EQ(std::string(fw).substr(0, 8), "FW:4711;");
    PassThruClose(id);
    EXPECT_TRUE(stops_cleanly(pid));
}
