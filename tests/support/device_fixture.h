// A device opened through the registry on an in-process simulated VCI, with slot 0's log in
// a file; the simulator's request list starts empty after the open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/flows/device_open.h"
#include "api/registry.h"
#include "link_fixture.h"

// The next request of the command finds the link closed instead of an answer.
inline vcisim::Fault dropped() {
    vcisim::Fault f;
    f.kind = vcisim::Fault::DROP;
    f.count = 1;
    return f;
}

class DeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::make_dir(folder);
        ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
        log_dev_path(0, log_path, sizeof log_path);
        addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        reopen();
    }

    void TearDown() override {
        for (uint32_t i = 0; i < MAX_DEVICES; ++i)
            close_device(i);
        log_dev_close(0);
        sim.stop();
    }

    // Opens the device (again, after the library closed it) and forgets the requests so far.
    void reopen() {
        ASSERT_EQ(open_device(("vk0;n" + addr).c_str(), &id), STATUS_NOERROR);
        sim.clear_requests();
    }

    bool is_open() { return get_device_handle(id) != nullptr; }

    std::vector<uint8_t> commands() {
        std::vector<uint8_t> out;
        for (const vcisim::Request &r : sim.requests())
            out.push_back(r.cmd);
        return out;
    }

    template <class F> void change_state(F change) {
        vcisim::DeviceState st = sim.state();
        change(st);
        sim.set_state(st);
    }

    // A line of slot 0's log holding `part` (slot 0's log closes with device 0).
    bool logged(const std::string &part) {
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path)))
            if (testsupport::strip_timestamp(l).find(part) != std::string::npos) return true;
        return false;
    }

    std::string folder = testsupport::config_home() + "/devlogs";
    char log_path[1100] = "";
    vcisim::Simulator sim;
    std::string addr;
    uint32_t id = 0;
};
