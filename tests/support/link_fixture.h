// A link object opened to an in-process simulated VCI (TCP, serial port, BLE or a TLS relay),
// with slot 0's log in a file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/link_kinds.h"
#include "fake_bluez.h"
#include "link/j2534_com.h"
#include "log/j2534_log.h"
#include "serial_port.h"
#include "test_support.h"
#include "vci_sim.h"

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

inline long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

inline bool starts_with(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The next request of the command gets this whole payload (status word included) as its answer.
inline vcisim::Fault answer(const Bytes &payload, uint32_t delay_ms = 0) {
    vcisim::Fault f;
    f.kind = vcisim::Fault::PAYLOAD;
    f.raw = payload;
    f.count = 1;
    f.delay_ms = delay_ms;
    return f;
}

// The next request of the command is answered with this status word alone.
inline vcisim::Fault status(uint16_t word) {
    vcisim::Fault f;
    f.kind = vcisim::Fault::STATUS;
    f.status = word;
    f.count = 1;
    return f;
}

// The transports a link test runs over.
enum class Link { TCP, SERIAL, BLE, TLS };

inline const char *link_text(Link l) {
    return l == Link::TCP ? "tcp" : l == Link::SERIAL ? "serial" : l == Link::BLE ? "ble" : "tls";
}

inline void PrintTo(Link l, std::ostream *os) {
    *os << link_text(l);
}

inline std::string link_name(const ::testing::TestParamInfo<Link> &info) {
    return link_text(info.param);
}

// The BLE name of the simulated VCI that a BLE link test opens.
constexpr const char BLE_VCI_NAME[] = "N1234";

class LinkFixture : public ::testing::Test {
  protected:
    // Parametrised suites answer with their parameter.
    virtual Link kind() const { return Link::TCP; }
    // Whether a serial link's lines are read with the TCP link's tag (see log_lines).
    virtual bool read_as_tcp() const { return false; }

    void SetUp() override {
        addr = testsupport::unique_loopback();
        if (kind() == Link::SERIAL) {
            ASSERT_TRUE(testsupport::serve_serial_port(sim, &port));
        } else if (kind() == Link::TLS) {
            ASSERT_TRUE(sim.start_relay(addr));
        } else {
            ASSERT_TRUE(sim.start(addr));
        }
        if (kind() == Link::BLE && !testsupport::fresh_ble_vci(BLE_VCI_NAME, addr))
            GTEST_SKIP() << "no simulated BLE stack";
        log_folder = testsupport::config_home() + "/linklogs";
        testsupport::make_dir(log_folder);
        FILE *f = log_dev_open(0, log_folder.c_str());
        ASSERT_NE(f, nullptr);
        log_dev_path(0, log_path, sizeof log_path);
    }

    void TearDown() override {
        com.reset();
        log_dev_close(0);
        sim.stop();
    }

    // Opens the link on slot 0; the open command is request 0.
    void open_link() {
        com = std::make_unique<J2534_com>();
        if (kind() == Link::SERIAL)
            ASSERT_EQ(com->dev_open(DEV_TYPE_SERIAL, port.c_str(), 0), STATUS_NOERROR);
        else if (kind() == Link::BLE)
            ASSERT_EQ(com->dev_open(DEV_TYPE_BLUETOOTH_MAC, BLE_VCI_NAME, 0), STATUS_NOERROR);
        else if (kind() == Link::TLS)
            ASSERT_EQ(open_tls_link(*com, addr.c_str(), vcisim::RELAY_TLS_PORT, 0), STATUS_NOERROR);
        else
            ASSERT_EQ(com->dev_open(DEV_TYPE_LAN, addr.c_str(), 0), STATUS_NOERROR);
        ASSERT_TRUE(sim.wait_requests(1, 1000));
    }

    // Log lines written so far, time stamps removed. A serial link's lines carry "s0" where
    // a TCP link's carry "j0"; they are read with the TCP tag so one expectation serves both.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path))) {
            std::string line = testsupport::strip_timestamp(l);
            if (read_as_tcp() && kind() == Link::SERIAL && line.size() > 4 &&
                line.compare(1, 4, " s0 ") == 0)
                line.replace(2, 2, "j0");
            out.push_back(line);
        }
        return out;
    }

    bool logged(const std::string &line) {
        for (const std::string &l : log_lines())
            if (l == line) return true;
        return false;
    }

    // Timed lines end in a duration: compare what comes before it.
    bool logged_prefix(const std::string &prefix) {
        for (const std::string &l : log_lines())
            if (starts_with(l, prefix)) return true;
        return false;
    }

    vcisim::Request last_request() {
        std::vector<vcisim::Request> reqs = sim.requests();
        return reqs.empty() ? vcisim::Request{} : reqs.back();
    }
    Bytes last_payload() { return last_request().payload; }
    uint8_t last_cmd() { return last_request().cmd; }

    std::string last_error() {
        char text[LAST_ERROR_SIZE];
        com->copy_last_error(text, sizeof text);
        return text;
    }

    vcisim::Simulator sim;
    std::string addr;
    std::string port; // the serial link's pseudo-terminal
    std::string log_folder;
    char log_path[1100] = "";
    std::unique_ptr<J2534_com> com;
};

// A link opened on slot 0 with the open command already cleared from the record.
class OpenedLink : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        if (IsSkipped()) return;
        open_link();
        sim.clear_requests();
    }
};

// The same link over each transport: TEST_P, then INSTANTIATE_LINK_TESTS(Suite).
class OpenedLinkOverEach : public OpenedLink, public ::testing::WithParamInterface<Link> {
  protected:
    Link kind() const override { return GetParam(); }
    bool read_as_tcp() const override { return true; }
};

// The transports of this system: BLE only where the library has a BLE layer.
inline std::vector<Link> links_here() {
    if (testsupport::system_has_ble()) return {Link::TCP, Link::SERIAL, Link::BLE, Link::TLS};
    return {Link::TCP, Link::SERIAL, Link::TLS};
}

#define INSTANTIATE_LINK_TESTS(suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Transports, suite, ::testing::ValuesIn(links_here()), link_name)
