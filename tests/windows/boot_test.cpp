// The boot loader over UDP from Windows: Winsock datagrams to the simulated boot loader, a lost
// answer made good, and a whole image flashed byte for byte.
#include <gtest/gtest.h>

#include <j2534vk/j2534vk.h>

#include <string>
#include <vector>

#include "sim_boot.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t IMAGE_SIZE = 0x70000;
constexpr uint32_t FLASH_ADDRESS = 0x8000;

class Boot : public ::testing::Test {
  protected:
    void SetUp() override {
        addr = testsupport::unique_loopback();
        // The configuration's current device: a boot loader reached by UDP at addr.
        std::string dir = testsupport::config_home() + "\\Morlint";
        testsupport::make_dir(dir);
        testsupport::write_file(dir + "\\j2534.json",
                                R"({"current_device":0,"devices":[{"sn":"VK100",)"
                                R"("current_interface":0,"interface":[{"type":"n","ip":")" +
                                    addr + "\"}]}]}");
        ASSERT_TRUE(loader.start(addr));
    }
    void TearDown() override { loader.stop(); }

    vcisim::BootLoader loader;
    std::string addr;
};

TEST_F(Boot, AboutRetriesAfterALostAnswer) {
    vcisim::BootFault lost;
    lost.kind = vcisim::BootFault::DROP_ANSWER;
    lost.cmd = 3; // about
    loader.arm(lost);
    uint32_t version = 0, sn = 0;
    EXPECT_EQ(BootAbout(&version, &sn), 0);
    EXPECT_EQ(version, 0x00010203u);
    EXPECT_EQ(sn, 345u);
    EXPECT_EQ(loader.record().commands,
              (std::vector<uint16_t>{3, 3, 5})); // about twice, serial number
}

TEST_F(Boot, FlashStoresTheImage) {
    Bytes image = testsupport::random_bytes(IMAGE_SIZE, 7);
    std::vector<uint8_t> seen;
    auto progress = [](uint8_t percent, void *ctx) {
        static_cast<std::vector<uint8_t> *>(ctx)->push_back(percent);
    };
    ASSERT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), progress, &seen), 0);
    EXPECT_EQ(loader.flash(FLASH_ADDRESS, IMAGE_SIZE), image);
    ASSERT_EQ(seen.size(), 448u);
    EXPECT_EQ(seen.back(), 99);
}

} // namespace
