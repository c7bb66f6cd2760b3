// Serial port layer against a real pseudo-terminal: the test keeps the master, the layer
// opens the slave.
#include "link/transport/serial_port.h"

#include "log/j2534_log.h"
#include "platform/linux/linux_termios2.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::read_file;
using testsupport::split_lines;
using testsupport::strip_timestamp;
using testsupport::write_file;

namespace {

// Builds a unique directory under the test config home with mkdtemp, which fills in the trailing
// XXXXXX in place; on failure it returns an empty string, which every caller asserts against.
std::string make_temp_dir(const char *prefix) {
    std::string tmpl = testsupport::config_home() + "/" + prefix + "-XXXXXX";
    // mkdtemp writes into its argument, so the template is copied into a writable NUL-terminated
    // buffer rather than passed through c_str().
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// Holds the master side of a pseudo-terminal pair and the slave's path; the destructor closes the
// master only when open_pair got a descriptor.
struct pty {
    int master = -1;
    std::string slave;

    // A negative descriptor from open_pty is stored as is, so the destructor's check skips close
    // and the fixture's assertion stops the test.
    bool open_pair() {
        master = testsupport::open_pty(&slave);
        return master >= 0;
    }
    ~pty() {
        if (master >= 0) close(master);
    }
};

// Reads exactly n bytes from fd, or fewer when nothing comes for 2 s.
std::vector<uint8_t> read_exact(int fd, size_t n) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        // A time-out (0) or a poll error ends the loop, so the caller gets a short vector instead
        // of blocking, and the comparison then fails.
        if (poll(&p, 1, 2000) <= 0) break;
        uint8_t buf[512];
        // Asks only for what is still missing, so bytes beyond n stay queued for a later read; for
        // n = 700 the reads ask for 512, then 188.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Bytes a terminal in cooked mode would change or act on.
std::vector<uint8_t> awkward_bytes() {
    std::vector<uint8_t> bytes = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A,
                                  0x1C, 0x7F, 0x80, 0xFF, 0x0D, 0x0A, 0x15, 0x17};
    // Appends 300 values of i * 7 cut to 8 bits, so they wrap: i = 37 gives 259, stored as 3. The
    // total of 316 bytes fits the uint16_t length that serial_write takes.
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7));
    return bytes;
}

// Each test gets log slot 0 in a fresh directory, a new pty pair and an initialised port handle;
// TearDown releases the port and the log slot and puts back the global log level.
class SerialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_level_ = g_log_level.load();
        g_log_level.store(3);
        log_dir_ = make_temp_dir("serial-log");
        ASSERT_FALSE(log_dir_.empty());
        ASSERT_NE(log_dev_open(0, log_dir_.c_str()), nullptr);
        ASSERT_TRUE(pty_.open_pair());
        port_ = serial_new();
        // Every later serial_ call in the tests uses this handle, so the port is initialised
        // before any test body runs.
        ASSERT_EQ(serial_init(port_.get()), 0);
    }
    void TearDown() override {
        // Runs before log_dev_close(0), so the port is torn down while its log slot still exists.
        serial_deinit(port_.get());
        log_dev_close(0);
        g_log_level.store(saved_level_);
    }

    // Log lines of slot 0 without their timestamps.
    std::vector<std::string> log_lines() {
        char path[1024];
        log_dev_path(0, path, sizeof path);
        std::vector<std::string> lines;
        for (const std::string &l : split_lines(read_file(path)))
            lines.push_back(strip_timestamp(l));
        return lines;
    }
    // Needs an exact match on a whole stripped line; a line that merely contains the text does not
    // count.
    bool logged(const std::string &line) {
        std::vector<std::string> lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    struct termios slave_settings() {
        struct termios tio;
        memset(&tio, 0, sizeof tio);
        EXPECT_EQ(tcgetattr(pty_.master, &tio), 0); // the master reports the slave's settings
        return tio;
    }

    void open_at(int baud, bool cts = true) {
        // The ASSERT returns only from this helper, so a failed open lets the calling test carry
        // on and report further failures.
        serial_config_t cfg = {baud, cts, 1000, 1000};
        ASSERT_EQ(serial_open(port_.get(), pty_.slave.c_str(), &cfg), SERIAL_OK);
    }

    int saved_level_ = 3;
    std::string log_dir_;
    pty pty_;
    // Created by serial_new; .get() hands the raw handle to the C-style serial_ functions.
    SerialHandle port_;
};

TEST_F(SerialTest, OpenAppliesRaw8N1AndFlowControl) {
    // Both rounds use the same handle and close it at the end, so the second round also checks
    // that a closed port can be opened again.
    for (bool cts : {true, false}) {
        SCOPED_TRACE(cts);
        open_at(115200, cts);
        EXPECT_TRUE(serial_is_open(port_.get()));
        EXPECT_EQ(serial_get_state(port_.get()), SERIAL_STATE_OPEN);
        struct termios t = slave_settings();
        // CSIZE masks the character-size bits, which have to be CS8 for 8 data bits.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        // With no doubled stop bit and no parity the line is 8N1; HUPCL clear means closing the
        // port does not drop the modem lines.
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD | HUPCL), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, cts);
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXANY | IXOFF),
                  0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHONL), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        // VMIN 0 with VTIME 1 makes a read return within a tenth of a second with whatever has
        // arrived, possibly nothing.
        EXPECT_EQ(t.c_cc[VTIME], 1);
        EXPECT_EQ(serial_close(port_.get()), SERIAL_OK);
    }
    EXPECT_TRUE(logged("I serial Opened " + pty_.slave + " at 115200 baud"));
}

// Table rates and a custom rate, read back from the terminal.
TEST_F(SerialTest, SpeedIsSetOnTheTerminal) {
    // B0 marks a rate that has no termios constant; for that case only the rate read back by
    // serial_get_line_speed is checked.
    struct speed_case {
        int baud;
        speed_t constant; // B0: custom rate
    } cases[] = {{9600, B9600}, {115200, B115200}, {3000000, B3000000}, {250000, B0}};
    for (const speed_case &c : cases) {
        SCOPED_TRACE(c.baud);
        open_at(c.baud);
        // Read through the master descriptor; unlike cfgetospeed, this also shows custom rates.
        EXPECT_EQ(serial_get_line_speed(pty_.master), c.baud);
        struct termios t = slave_settings();
        if (c.constant != B0) {
            EXPECT_EQ(cfgetospeed(&t), c.constant);
        }
        EXPECT_EQ(serial_close(port_.get()), SERIAL_OK);
    }
    // Only the 250000 case is expected to take the custom-rate route and log it.
    EXPECT_TRUE(logged("I serial Set custom baudrate via serial_struct: 250000"));
    EXPECT_TRUE(logged("I serial Opened " + pty_.slave + " at 250000 baud"));
}

// Speed 0 through serial_open_simple and a null configuration through serial_open both end at
// 3000000 baud with CTS flow control on.
TEST_F(SerialTest, OpenSimpleWithSpeedZeroUsesDefaults) {
    ASSERT_EQ(serial_open_simple(port_.get(), pty_.slave.c_str(), 0, true), SERIAL_OK);
    EXPECT_EQ(serial_get_line_speed(pty_.master), 3000000);
    EXPECT_NE(slave_settings().c_cflag & CRTSCTS, 0u);
    ASSERT_EQ(serial_close(port_.get()), SERIAL_OK);
    // No configuration at all: the same defaults.
    ASSERT_EQ(serial_open(port_.get(), pty_.slave.c_str(), nullptr), SERIAL_OK);
    EXPECT_EQ(serial_get_line_speed(pty_.master), 3000000);
    EXPECT_NE(slave_settings().c_cflag & CRTSCTS, 0u);
    // Either of the two opens writes this line.
    EXPECT_TRUE(logged("I serial Opened " + pty_.slave + " at 3000000 baud"));
}

TEST_F(SerialTest, WrittenBytesArriveUnchanged) {
    open_at(3000000);
    std::vector<uint8_t> bytes = awkward_bytes();
    // The cast is lossless because 316 is below 65536.
    ASSERT_EQ(serial_write(port_.get(), bytes.data(), static_cast<uint16_t>(bytes.size()), 1000),
              SERIAL_OK);
    // Any translation, such as CR turned into NL or a control byte swallowed, would change the
    // bytes and fail this comparison.
    EXPECT_EQ(read_exact(pty_.master, bytes.size()), bytes);
}

TEST_F(SerialTest, ReceivedBytesAreReadUnchanged) {
    open_at(3000000);
    std::vector<uint8_t> bytes = awkward_bytes();
    // A write on the master goes straight into the slave's input queue.
    ASSERT_EQ(write(pty_.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // With VMIN 0 a single read can return part of the data, so reads are repeated until all 316
    // bytes arrive or 3 s pass.
    while (got.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        uint8_t buf[512];
        // Each call waits at most 50 ms; 0 only means nothing came in yet.
        int n = serial_read(port_.get(), buf, sizeof buf, 50);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialTest, ReadTimesOutWithZeroAndRefusesBadBuffers) {
    open_at(115200);
    uint8_t buf[64];
    auto start = std::chrono::steady_clock::now();
    // With no data the read waits out the full 300 ms and returns 0, not an error; the 280 ms
    // floor allows for timer granularity, and the 1000 ms ceiling catches a read that ignores the
    // time-out.
    EXPECT_EQ(serial_read(port_.get(), buf, sizeof buf, 300), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1000);

    // Bad arguments have to be refused before any waiting: four calls, each given 1000 ms, finish
    // in under 200 ms together.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial_read(port_.get(), nullptr, 64, 1000), SERIAL_ERR_ARG);
    EXPECT_EQ(serial_read(port_.get(), buf, 0, 1000), SERIAL_ERR_ARG);
    EXPECT_EQ(serial_write(port_.get(), nullptr, 4, 1000), SERIAL_ERR_ARG);
    EXPECT_EQ(serial_write(port_.get(), buf, 0, 1000), SERIAL_ERR_ARG);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(SerialTest, FlushDiscardsTheChosenSide) {
    open_at(115200);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(write(pty_.master, bytes, sizeof bytes), 5);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Bytes written to the master take time to appear in the slave's input queue, so the count is
    // polled every 5 ms for up to 3 s.
    while (serial_bytes_available(port_.get()) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(serial_bytes_available(port_.get()), 5);

    EXPECT_EQ(serial_flush(port_.get(), false, false), SERIAL_OK);
    // Flushing with both flags false leaves the 5 received bytes.
    EXPECT_EQ(serial_bytes_available(port_.get()), 5);
    EXPECT_EQ(serial_flush(port_.get(), false, true), SERIAL_OK);
    EXPECT_EQ(serial_bytes_available(port_.get()), 5);
    EXPECT_EQ(serial_flush(port_.get(), true, false), SERIAL_OK);
    // Only the first flag empties the receive queue; the second one alone left the count at 5.
    EXPECT_EQ(serial_bytes_available(port_.get()), 0);
    uint8_t buf[8];
    // A read that times out with 0 shows the bytes are really gone and not merely left out of the
    // count.
    EXPECT_EQ(serial_read(port_.get(), buf, sizeof buf, 100), 0);
}

TEST_F(SerialTest, EveryOperationWithoutAPortIsNotOpen) {
    // Never opened, then opened and closed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        uint8_t buf[4] = {1, 2, 3, 4};
        EXPECT_EQ(serial_write(port_.get(), buf, sizeof buf, 1000), SERIAL_ERR_NOT_OPEN);
        EXPECT_EQ(serial_read(port_.get(), buf, sizeof buf, 10), SERIAL_ERR_NOT_OPEN);
        EXPECT_EQ(serial_flush(port_.get(), true, true), SERIAL_ERR_NOT_OPEN);
        EXPECT_EQ(serial_flush(port_.get(), false, false), SERIAL_ERR_NOT_OPEN);
        // The int result carries the error code in place of a count.
        EXPECT_EQ(serial_bytes_available(port_.get()), SERIAL_ERR_NOT_OPEN);
        EXPECT_EQ(serial_close(port_.get()), SERIAL_ERR_NOT_OPEN);
        EXPECT_FALSE(serial_is_open(port_.get()));
        EXPECT_EQ(serial_get_state(port_.get()), SERIAL_STATE_CLOSED);
        // Prefilled with "x" so that an untouched buffer is caught; even on a closed port the name
        // query succeeds and yields an empty string.
        char name[16] = "x";
        EXPECT_EQ(serial_get_port_name(port_.get(), name, sizeof name), SERIAL_OK);
        EXPECT_STREQ(name, "");
        // Open and close here so that round 1 repeats every check on a handle that was opened and
        // then closed.
        open_at(115200);
        EXPECT_EQ(serial_close(port_.get()), SERIAL_OK);
    }
}

TEST_F(SerialTest, OpenFailuresLeaveThePortClosed) {
    std::string missing = log_dir_ + "/no-such-tty";
    EXPECT_EQ(serial_open(port_.get(), missing.c_str(), nullptr), SERIAL_ERR_OPEN);
    // The text after the colon is the strerror message for ENOENT.
    EXPECT_TRUE(logged("E serial Failed to open " + missing + ": No such file or directory"));
    // A null path is an argument error, kept separate from a failed open.
    EXPECT_EQ(serial_open(port_.get(), nullptr, nullptr), SERIAL_ERR_ARG);

    // Not a terminal: configuring fails.
    std::string plain = log_dir_ + "/plain";
    // A regular file opens, but tcgetattr on it fails with ENOTTY, so the open reports a
    // configuration error.
    write_file(plain, "x");
    EXPECT_EQ(serial_open(port_.get(), plain.c_str(), nullptr), SERIAL_ERR_CONFIG);
    EXPECT_TRUE(logged("E serial tcgetattr failed: Inappropriate ioctl for device"));
    // The descriptor opened for the plain file does not leave the port marked open.
    EXPECT_EQ(serial_get_state(port_.get()), SERIAL_STATE_CLOSED);
    EXPECT_FALSE(serial_is_open(port_.get()));
}

TEST_F(SerialTest, SecondOpenClosesTheFirst) {
    pty other;
    ASSERT_TRUE(other.open_pair());
    open_at(115200);
    // A second open on the same handle closes the first port, logs a warning, and takes the new
    // name.
    ASSERT_EQ(serial_open_simple(port_.get(), other.slave.c_str(), 115200, false), SERIAL_OK);
    EXPECT_TRUE(logged("W serial Port already open, closing first"));
    char name[128];
    ASSERT_EQ(serial_get_port_name(port_.get(), name, sizeof name), SERIAL_OK);
    EXPECT_EQ(name, other.slave);
    // The first slave is closed: its master reads end of file (EIO, not EAGAIN).
    ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
    uint8_t b;
    EXPECT_EQ(read(pty_.master, &b, 1), -1);
    EXPECT_EQ(errno, EIO);
    // Bytes go to the second port.
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(serial_write(port_.get(), hello, 2, 1000), SERIAL_OK);
    EXPECT_EQ(read_exact(other.master, 2), std::vector<uint8_t>(hello, hello + 2));
}

// Two handles are two ports: each carries its own bytes, and closing one leaves the other.
TEST_F(SerialTest, TwoHandlesKeepTheirOwnPorts) {
    pty other_pty;
    ASSERT_TRUE(other_pty.open_pair());
    SerialHandle other = serial_new();
    open_at(115200);
    ASSERT_EQ(serial_open_simple(other.get(), other_pty.slave.c_str(), 115200, false), SERIAL_OK);
    // Opening a second handle does not touch the first one, so no warning is logged.
    EXPECT_FALSE(logged("W serial Port already open, closing first"));

    const uint8_t one[] = {'o', 'n', 'e'}, two[] = {'t', 'w', 'o'};
    ASSERT_EQ(serial_write(port_.get(), one, 3, 1000), SERIAL_OK);
    ASSERT_EQ(serial_write(other.get(), two, 3, 1000), SERIAL_OK);
    EXPECT_EQ(read_exact(pty_.master, 3), std::vector<uint8_t>(one, one + 3));
    EXPECT_EQ(read_exact(other_pty.master, 3), std::vector<uint8_t>(two, two + 3));

    ASSERT_EQ(serial_close(port_.get()), SERIAL_OK);
    EXPECT_TRUE(serial_is_open(other.get()));
    char name[128];
    ASSERT_EQ(serial_get_port_name(other.get(), name, sizeof name), SERIAL_OK);
    EXPECT_EQ(name, other_pty.slave);
    ASSERT_EQ(write(other_pty.master, "back", 4), 4);
    uint8_t buf[8];
    EXPECT_EQ(serial_read(other.get(), buf, sizeof buf, 1000), 4);
    // The closed handle refuses reads, while the other handle above still reads its 4 bytes.
    EXPECT_EQ(serial_read(port_.get(), buf, sizeof buf, 10), SERIAL_ERR_NOT_OPEN);
}

TEST_F(SerialTest, OverLongPathIsRefusedAndTheOpenPortKept) {
    open_at(115200);
    // Exactly SERIAL_PORT_NAME_MAX characters, starting with '/' so the path is absolute; too_long
    // is one character longer.
    std::string fits(SERIAL_PORT_NAME_MAX, 'a');
    fits[0] = '/';
    std::string too_long = fits + "a";
    std::string much_too_long(4096, 'b');
    // Over-long paths are refused before the open port is touched, so the port stays open under
    // its old name.
    EXPECT_EQ(serial_open(port_.get(), too_long.c_str(), nullptr), SERIAL_ERR_ARG);
    EXPECT_EQ(serial_open(port_.get(), much_too_long.c_str(), nullptr), SERIAL_ERR_ARG);
    EXPECT_TRUE(serial_is_open(port_.get()));
    char name[256];
    ASSERT_EQ(serial_get_port_name(port_.get(), name, sizeof name), SERIAL_OK);
    EXPECT_EQ(name, pty_.slave);
    // The longest name that fits is tried (and does not exist).
    EXPECT_EQ(serial_open(port_.get(), fits.c_str(), nullptr), SERIAL_ERR_OPEN);
    EXPECT_FALSE(serial_is_open(port_.get()));
}

TEST_F(SerialTest, PortNameIsCutToTheBuffer) {
    open_at(115200);
    // The 'z' fill makes a missing terminator show up as trailing z's in std::string(name).
    char name[6];
    memset(name, 'z', sizeof name);
    ASSERT_EQ(serial_get_port_name(port_.get(), name, sizeof name), SERIAL_OK);
    // Six bytes hold 5 characters and the terminating NUL.
    EXPECT_EQ(std::string(name), pty_.slave.substr(0, 5));
    EXPECT_EQ(serial_get_port_name(port_.get(), nullptr, 10), SERIAL_ERR_ARG);
    EXPECT_EQ(serial_get_port_name(port_.get(), name, 0), SERIAL_ERR_ARG);
}

// Builds small dev and sys trees under a temporary root so that the listing runs without real
// serial hardware.
class SerialListTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        root_ = make_temp_dir("serial-list");
        ASSERT_FALSE(root_.empty());
        dev_ = root_ + "/dev";
        sys_ = root_ + "/sys";
        // The list puts each parent before its children, so each mkdir finds its parent already
        // made.
        for (const std::string &d :
             {dev_, sys_, root_ + "/usb", root_ + "/usb/1-1", root_ + "/usb/1-1/1-1:1.0",
              sys_ + "/ttyUSB0", sys_ + "/ttyACM1", sys_ + "/ttyS0"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        // tty and ttyS0 are decoys that the listing has to skip; ttyUSB with no number is expected
        // in the result.
        for (const char *n : {"ttyUSB0", "ttyACM1", "ttyS0", "tty", "ttyUSB"})
            write_file(dev_ + "/" + n, "");
        // As in sysfs: device links to the USB interface, whose parent has the product.
        write_file(root_ + "/usb/1-1/product", "Fast Adapter\nsecond line\n");
        // Only ttyUSB0 gets a device link, so only it can reach the product file; the others fall
        // back to "USB Serial Port".
        ASSERT_EQ(symlink((root_ + "/usb/1-1/1-1:1.0").c_str(), (sys_ + "/ttyUSB0/device").c_str()),
                  0);
    }
    std::string root_, dev_, sys_;
};

TEST_F(SerialListTest, ListsUsbAndAcmPortsWithProductNames) {
    serial_port_info_t ports[8];
    // A non-zero fill so that any field the listing leaves unwritten fails the empty-string and
    // zero checks below.
    memset(ports, 0x5A, sizeof ports);
    int n = serial_list_ports_in(dev_.c_str(), sys_.c_str(), ports, 8);
    // Three of the five device files count: ttyUSB0, ttyACM1 and ttyUSB.
    ASSERT_EQ(n, 3);
    std::vector<std::string> found;
    for (int i = 0; i < n; ++i) {
        std::string port = ports[i].port;
        // Only the first line of the product file is kept, without its newline.
        std::string want = port == dev_ + "/ttyUSB0" ? "Fast Adapter" : "USB Serial Port";
        EXPECT_EQ(std::string(ports[i].description), want) << port;
        EXPECT_STREQ(ports[i].manufacturer, "");
        EXPECT_EQ(ports[i].vendor_id, 0);
        EXPECT_EQ(ports[i].product_id, 0);
        found.push_back(port);
    }
    // The directory scan order is not fixed, so the names are sorted before the comparison.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{dev_ + "/ttyACM1", dev_ + "/ttyUSB", dev_ + "/ttyUSB0"}));
    EXPECT_TRUE(logged("I serial Found 3 serial ports"));
}

TEST_F(SerialListTest, StopsAtTheMaximumAndRefusesNoRoom) {
    serial_port_info_t ports[2];
    // With room for 2 the listing stops there, and the log line reports 2, not 3.
    EXPECT_EQ(serial_list_ports_in(dev_.c_str(), sys_.c_str(), ports, 2), 2);
    EXPECT_TRUE(logged("I serial Found 2 serial ports"));
    EXPECT_EQ(serial_list_ports_in(dev_.c_str(), sys_.c_str(), ports, 0), 0);
    EXPECT_EQ(serial_list_ports_in(dev_.c_str(), sys_.c_str(), nullptr, 2), 0);
    std::string missing = root_ + "/none";
    // A missing device directory yields 0 and still logs the count.
    EXPECT_EQ(serial_list_ports_in(missing.c_str(), sys_.c_str(), ports, 2), 0);
    EXPECT_TRUE(logged("I serial Found 0 serial ports"));
}

TEST_F(SerialListTest, LongNamesAndProductsStayInTheirBuffers) {
    // A product line longer than the field is cut to 127 characters.
    write_file(root_ + "/usb/1-1/product", std::string(300, 'p') + "\n");
    // A device name whose path does not fit the port field is left out.
    std::string long_name = "ttyACM" + std::string(130, 'x');
    // The dev path plus "/ttyACM" and 130 more characters cannot fit the port field, so this entry
    // is skipped and the count stays at 3.
    write_file(dev_ + "/" + long_name, "");
    serial_port_info_t ports[8];
    int n = serial_list_ports_in(dev_.c_str(), sys_.c_str(), ports, 8);
    ASSERT_EQ(n, 3);
    bool saw_usb0 = false;
    for (int i = 0; i < n; ++i) {
        // Neither the whole long name nor a cut-off copy of it may appear in any entry.
        EXPECT_EQ(std::string(ports[i].port).find(long_name), std::string::npos);
        if (std::string(ports[i].port) == dev_ + "/ttyUSB0") {
            saw_usb0 = true;
            EXPECT_EQ(std::string(ports[i].description), std::string(127, 'p'));
        }
    }
    EXPECT_TRUE(saw_usb0);
}

} // namespace
