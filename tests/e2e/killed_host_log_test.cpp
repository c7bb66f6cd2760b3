// A host killed while the library waits (SIGKILL: nothing runs after it) finds in its log file
// every line the library logged before that point.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <j2534vk/j2534vk.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim_boot.h"
#include "test_support.h"
#include "vci_sim.h"

using testsupport::read_file;
using testsupport::split_lines;
using testsupport::strip_timestamp;

namespace {

constexpr uint16_t BOOT_START_PROG = 1;
constexpr uint8_t CMD_FETCH = 0x43;

std::string config_dir() {
    return testsupport::config_home() + "/Morlint";
}

std::string log_folder() {
    return config_dir() + "/vklogs";
}

// The slot's newest log file, its lines without time stamps.
std::vector<std::string> log_of(uint32_t slot) {
    std::string prefix = "id" + std::to_string(slot) + "_", best;
    if (DIR *d = opendir(log_folder().c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0 && n > best) best = n;
        }
        closedir(d);
    }
    std::vector<std::string> out;
    if (best.empty()) return out;
    for (const std::string &l : split_lines(read_file(log_folder() + "/" + best)))
        out.push_back(strip_timestamp(l));
    return out;
}

void clear_logs() {
    if (DIR *d = opendir(log_folder().c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") unlink((log_folder() + "/" + n).c_str());
        }
        closedir(d);
    }
}

// A line equal to want, or starting with it when want ends in '*'.
bool has_line(const std::vector<std::string> &lines, const std::string &want) {
    bool prefix = !want.empty() && want.back() == '*';
    std::string w = prefix ? want.substr(0, want.size() - 1) : want;
    for (const std::string &l : lines)
        if (prefix ? l.rfind(w, 0) == 0 : l == w) return true;
    return false;
}

int g_point_fd = -1; // the child's end of the pipe that tells the parent it got there

void ota_progress(uint32_t, uint32_t, void *) {
    char c = 'p';
    (void)!write(g_point_fd, &c, 1);
    for (;;)
        pause();
}

struct Row {
    const char *where;
    // In the child, with device 0 open on the simulator: what the host does (never returns
    // before the kill).
    std::function<void(uint32_t device)> host;
    // In the parent: whether the child has reached the wait.
    std::function<bool()> reached;
    // Lines of device 0's file that were logged before the wait.
    std::vector<std::string> expect;
};

class KilledHost : public ::testing::Test {
  protected:
    void SetUp() override {
        addr = testsupport::unique_loopback();
        boot_addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        vcisim::BootState st;
        st.type = 0xFF04; // over TCP
        loader.set_state(st);
        ASSERT_TRUE(loader.start(boot_addr));
        testsupport::make_dir(config_dir());
        // Boot flows reach the configuration's device: the boot loader.
        testsupport::write_file(
            config_dir() + "/j2534.json",
            R"({"current_device":0,"devices":[{"sn":"S7","current_interface":0,)"
            R"("interface":[{"type":"n","ip":")" +
                boot_addr + R"("}]}]})");
    }
    void TearDown() override {
        loader.stop();
        sim.stop();
    }

    // Runs the row's host in a child, kills it at the row's point and returns device 0's log.
    std::vector<std::string> run_and_kill(const Row &row) {
        clear_logs();
        int point[2];
        EXPECT_EQ(pipe(point), 0);
        pid_t child = fork();
        if (child == 0) {
            close(point[0]);
            g_point_fd = point[1];
            setenv("J2534VK_CONSOLE", "off", 1);
            std::string name = "vk0;n" + addr;
            uint32_t id = 0;
            if (PassThruOpen(&name[0], &id) != STATUS_NOERROR || id != 0) _exit(3);
            row.host(id);
            _exit(4); // not killed in time
        }
        close(point[1]);
        bool got = false;
        for (int ms = 0; ms < 10000 && !got; ms += 10) {
            struct pollfd p = {point[0], POLLIN, 0};
            got = row.reached ? row.reached() : poll(&p, 1, 0) == 1;
            if (!got) usleep(10000);
        }
        EXPECT_TRUE(got) << row.where << ": the host never reached the wait";
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(point[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << row.where << ": status " << status;
        return log_of(0);
    }

    vcisim::Simulator sim;
    vcisim::BootLoader loader;
    std::string addr, boot_addr;
};

} // namespace

TEST_F(KilledHost, EveryLineLoggedBeforeTheWaitIsInTheFile) {
    // An update file of two chunks.
    std::string update = testsupport::config_home() + "/update.bin";
    std::string head;
    for (uint32_t v : {100u, 5000u, 3000u})
        for (int i = 0; i < 4; ++i)
            head.push_back(static_cast<char>(v >> (8 * i)));
    testsupport::write_file(update, head + std::string(8100, '\x5A'));

    vcisim::BootFault stall;
    stall.kind = vcisim::BootFault::STALL;
    stall.cmd = BOOT_START_PROG;
    stall.count = -1;
    loader.arm(stall);

    const std::string boot = boot_addr;
    const Row rows[] = {
        {"boot wait",
         [](uint32_t) {
             static char image[458752];
             BootWriteFlash(image, nullptr, nullptr);
         },
         [&] {
             for (uint16_t c : loader.record().commands)
                 if (c == BOOT_START_PROG) return true;
             return false;
         },
         {"I pt_lib boot_connect: SN=S7, boot_type=0xFF04, IP=" + boot,
          "I pt_lib boot_connect: connected to " + boot + " (SN=S7), dev_id=1, boot_type=0xFF04",
          "I pt_lib boot_write_flash: connected, device_id=1, boot_type=0xFF04"}},
        {"OTA progress callback",
         [&](uint32_t id) { OtaUpdate(id, update.c_str(), ota_progress, nullptr); },
         nullptr,
         {"I pt_lib ota_update: file=" + update + ", devs=100, ota0=5000, ota1=3000",
          "I j0 OTA_BEGIN: devs=100, ota0=5000, ota1=3000",
          "I j0 OTA_BEGIN response: status=0, chunk=4096, total=2, slot=1 (time=*",
          "I pt_lib ota_update: chunk_size=4096, total_chunks=2, ota_slot=1"}},
        {"blocking read",
         [](uint32_t id) {
             uint32_t channel = 0;
             if (PassThruConnect(id, CAN, 0, 500000, &channel) != STATUS_NOERROR) _exit(5);
             LogMsg(id, "reading for 3 s");
             pt_msg_t msg{};
             uint32_t n = 1;
             PassThruReadMsgs(channel, &msg, &n, 3000);
         },
         [&] {
             for (const vcisim::Request &r : sim.requests())
                 if (r.cmd == CMD_FETCH && r.payload.size() >= 8 && r.payload[4] == 0xB8 &&
                     r.payload[5] == 0x0B)
                     return true;
             return false;
         },
         {"I j0 conn CAN 500000 > 1 *", "# reading for 3 s"}},
    };
    for (const Row &row : rows) {
        std::vector<std::string> lines = run_and_kill(row);
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        ASSERT_FALSE(lines.empty()) << row.where;
        EXPECT_EQ(lines[0].rfind("# v2 ", 0), 0u) << row.where;
        for (const std::string &want : row.expect)
            EXPECT_TRUE(has_line(lines, want)) << row.where << ": no \"" << want << "\" in\n"
                                               << text;
    }
}
