// The Windows platform layer against the real system calls: texts from the system message
// table, the tick counter, receive time-outs, and the refused BLE link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/windows/windows_api.h"

#include "common/link_kinds.h"
#include "link/j2534_com.h"
#include "log/j2534_log.h"
#include "platform/socket.h"
#include "platform/sys_error.h"
#include "platform/tick.h"
#include "test_support.h"
#include "win_test_support.h"

namespace {

TEST(SystemTexts, ComeFromTheMessageTableWithoutLineEnds) {
    // Wine's table has no Winsock texts (those come out empty there); Windows has them all.
    for (int number : {10060, 10054, 10061, 2, 5}) {
        std::string text = sys_strerror(number);
        EXPECT_EQ(text, testsupport::system_message(static_cast<DWORD>(number))) << number;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << number;
    }
    EXPECT_FALSE(std::string(sys_strerror(2)).empty());
    EXPECT_STREQ(sys_strerror(0x7FFFFFF0), ""); // no text for it
    EXPECT_EQ(sys_err_timed_out(), 10060);
    EXPECT_EQ(sys_err_conn_reset(), 10054);
}

TEST(SystemTexts, EachThreadHasItsOwnBuffer) {
    const char *mine = sys_strerror(10060);
    std::string theirs;
    std::thread([&] { theirs = sys_strerror(10054); }).join();
    EXPECT_EQ(std::string(mine), testsupport::system_message(10060));
    EXPECT_EQ(theirs, testsupport::system_message(10054));
}

TEST(Tick, IsTheSystemTickCount) {
    uint32_t ours = GetTickCount();
    uint32_t system = static_cast<uint32_t>(GetTickCount64());
    EXPECT_LE(GetTickDiff(ours, system), 50u);
}

TEST(TimeOut, WaitEndsByItsDeadlineAndNothingIsATimeOut) {
    // A connected socket whose peer never writes: the wait ends at its deadline, and a receive
    // that finds nothing says so without waiting.
    std::string addr = testsupport::unique_loopback();
    testsupport::SilentListener peer(addr, 53983);
    ASSERT_TRUE(peer.listening());
    in_addr ip;
    ASSERT_EQ(inet_pton(AF_INET, addr.c_str(), &ip), 1);
    sock_t s = sock_tcp_create();
    ASSERT_NE(s, SOCK_NONE);
    ASSERT_TRUE(sock_connect(s, ip.s_addr, 53983, Deadline::in(1000)));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_wait(s, SOCK_WAIT_READ, Deadline::in(100)), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 1000);
    uint8_t buf[4];
    SysError error;
    EXPECT_EQ(sock_recv_some(s, buf, sizeof buf, &error), SOCK_NO_DATA);
    EXPECT_TRUE(IsTimeOut());
    sock_close(s);
}

TEST(Ble, RefusedWithTheWindowsLine) {
    std::string folder = testsupport::config_home() + "\\blelogs";
    testsupport::make_dir(folder);
    ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
    char path[1100];
    log_dev_path(0, path, sizeof path);
    J2534_com com;
    EXPECT_EQ(com.dev_open(DEV_TYPE_BLUETOOTH_MAC, "N1234", 0), ERR_DEVICE_NOT_CONNECTED);
    log_dev_close(0);
    bool found = false;
    for (const std::string &l : testsupport::split_lines(testsupport::read_file(path)))
        found |=
            testsupport::strip_timestamp(l) == "E j0 open_ble > BLE not supported on this platform";
    EXPECT_TRUE(found) << testsupport::read_file(path);
}

} // namespace
