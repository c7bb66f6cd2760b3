// The boot-loader protocol and firmware flashing against the simulated boot loader, over UDP,
// TCP and the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "api/flows/boot_device.h"
#include "api/flows/boot_target.h"
#include "api/flows/device_open.h"
#include "api/registry.h"
#include "link/boot/boot_client.h"
#include "link/boot/boot_packet.h"
#include "link/wire.h"
#include "sim_boot.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vcisim::BootFault;

Bytes random_image(unsigned seed) {
    return testsupport::random_bytes(BOOT_IMAGE_SIZE, seed);
}

struct Progress {
    std::vector<uint8_t> seen;
    static void cb(uint8_t percent, void *ctx) {
        static_cast<Progress *>(ctx)->seen.push_back(percent);
    }
};

BootFault fault(BootFault::Kind kind, uint16_t cmd, int count = 1) {
    BootFault f;
    f.kind = kind;
    f.cmd = cmd;
    f.count = count;
    return f;
}

// Every slot free: a boot flow took and returned its slot.
bool all_slots_free() {
    std::vector<std::shared_ptr<J2534_com>> held;
    int first = -1;
    for (;;) {
        std::shared_ptr<J2534_com> com;
        int slot = reserve_boot_slot(com);
        if (slot < 0) break;
        if (first < 0) first = slot;
        held.push_back(com);
    }
    for (size_t i = 0; i < held.size(); ++i)
        release_boot_slot(static_cast<int>(i));
    return first == 0 && held.size() == MAX_DEVICES;
}

enum class Via { UDP, TCP };

class Boot : public ::testing::TestWithParam<Via> {
  protected:
    void SetUp() override {
        clear_boot_target();
        addr = testsupport::unique_loopback();
        bool udp = GetParam() == Via::UDP;
        testsupport::write_current_device(udp ? "VK100" : "S100", addr);
        vcisim::BootState st;
        st.type = udp ? BOOT_TYPE_UDP1 : BOOT_TYPE_TCP4;
        loader.set_state(st);
        ASSERT_TRUE(loader.start(addr));
    }
    void TearDown() override { loader.stop(); }

    vcisim::BootLoader loader;
    std::string addr;
};

} // namespace

// Sizes and CRC coverage: 18 + L bytes, the CRC field and anything past the data left out.
TEST(BootPacket, CrcCoversHeaderAndDataButNotItselfNorWhatFollows) {
    for (uint16_t len : {uint16_t(0), uint16_t(BOOT_DATA_MAX)}) {
        uint8_t p[BOOT_PACKET_MAX + 8];
        memset(p, 0x3C, sizeof p);
        boot_write_header(p, boot_header_t{BOOT_TYPE_TCP4, BOOT_CMD_WRITE, len, 0x8000, 0, 0});
        ASSERT_EQ(boot_seal(p), BOOT_HEADER_SIZE + len);
        uint32_t crc = get_u32le(p + 14);
        EXPECT_EQ(crc, vcisim::boot_crc(p, BOOT_HEADER_SIZE + len));
        p[BOOT_HEADER_SIZE + len] ^= 0xFF; // past the packet
        EXPECT_EQ(boot_seal(p), BOOT_HEADER_SIZE + len);
        EXPECT_EQ(get_u32le(p + 14), crc);
        uint32_t calc = 0;
        EXPECT_EQ(boot_check_packet(p, BOOT_HEADER_SIZE + len, &calc), BOOT_PACKET_OK);
        EXPECT_EQ(boot_check_packet(p, BOOT_HEADER_SIZE + len + 1, &calc), BOOT_PACKET_MALFORMED);
        p[12] ^= 1;
        EXPECT_EQ(boot_check_packet(p, BOOT_HEADER_SIZE + len, &calc), BOOT_PACKET_BAD_CRC);
    }
}

// The image lands byte for byte, progress runs 0..99 in order, the application is started
// and the slot is free again; a second flash without a callback works too.
TEST_P(Boot, FlashStoresTheImageWithProgressAndFreesTheSlot) {
    Bytes image = random_image(7);
    Progress progress;
    ASSERT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), Progress::cb, &progress), 0);
    EXPECT_EQ(loader.flash(BOOT_FLASH_ADDRESS, BOOT_IMAGE_SIZE), image);
    ASSERT_EQ(progress.seen.size(), 448u);
    EXPECT_EQ(progress.seen.front(), 0);
    EXPECT_EQ(progress.seen[4], 0);
    EXPECT_EQ(progress.seen.back(), 99);
    for (size_t i = 1; i < progress.seen.size(); ++i)
        ASSERT_LE(progress.seen[i - 1], progress.seen[i]);
    // Over UDP the start-application request is not answered: it may still be on its way.
    vcisim::BootRecord rec = loader.record();
    for (int i = 0; i < 100 && rec.commands.size() < 451; ++i) {
        usleep(10000);
        rec = loader.record();
    }
    ASSERT_EQ(rec.commands.size(), 451u);
    EXPECT_EQ(rec.commands[0], BOOT_CMD_ABOUT);
    EXPECT_EQ(rec.commands[1], BOOT_CMD_START_PROG);
    EXPECT_EQ(rec.commands.back(), BOOT_CMD_START_APP);
    EXPECT_TRUE(all_slots_free());

    Bytes second = random_image(8);
    ASSERT_EQ(BootWriteFlash(reinterpret_cast<char *>(second.data()), nullptr, nullptr), 0);
    EXPECT_EQ(loader.flash(BOOT_FLASH_ADDRESS, BOOT_IMAGE_SIZE), second);
}

// A lost answer and a corrupted one are both made good by the next attempt.
TEST_P(Boot, AboutRetriesAfterALostOrCorruptedAnswer) {
    for (BootFault::Kind kind : {BootFault::DROP_ANSWER, BootFault::BAD_CRC}) {
        loader.arm(fault(kind, BOOT_CMD_ABOUT));
        uint32_t version = 0, sn = 0;
        EXPECT_EQ(BootAbout(&version, &sn), 0) << kind;
        EXPECT_EQ(version, loader.state().version);
        EXPECT_EQ(sn, loader.state().serial);
    }
    EXPECT_EQ(loader.record().commands, (std::vector<uint16_t>{3, 3, 5, 3, 3, 5}));
}

// Status 13 naming the next block's address counts as written.
TEST_P(Boot, Status13WithTheNextAddressCountsAsWritten) {
    Bytes image = random_image(9);
    BootFault f = fault(BootFault::STATUS, BOOT_CMD_WRITE, -1);
    f.status = 13;
    loader.arm(f);
    EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr), 0);
    EXPECT_EQ(loader.flash(BOOT_FLASH_ADDRESS, BOOT_IMAGE_SIZE), image);
    EXPECT_TRUE(all_slots_free());
}

INSTANTIATE_TEST_SUITE_P(Transports, Boot, ::testing::Values(Via::UDP, Via::TCP),
                         [](const ::testing::TestParamInfo<Via> &i) {
                             return i.param == Via::UDP ? "UDP" : "TCP";
                         });

class BootTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_boot_target();
        addr = testsupport::unique_loopback();
        testsupport::write_current_device("S9", addr);
        vcisim::BootState st;
        st.type = BOOT_TYPE_TCP4;
        loader.set_state(st);
    }
    void TearDown() override { loader.stop(); }
    vcisim::BootLoader loader;
    std::string addr;
};

// Each boot result from its cause, and every failing flow gives its slot back.
TEST_F(BootTcp, ResultsFromTheirCauses) {
    uint32_t v = 0, s = 0;
    EXPECT_EQ(BootAbout(&v, &s), ERR_DEVICE_NOT_CONNECTED); // nothing listens
    ASSERT_TRUE(loader.start(addr));
    struct Case {
        BootFault::Kind kind;
        uint32_t status;
        int32_t want;
    } cases[] = {
        {BootFault::BAD_CRC, 0, BOOT_ERR_CRC},
        {BootFault::OTHER_TYPE, 0, BOOT_ERR_NO_ANSWER},
        {BootFault::STATUS, 1, -100},
        {BootFault::STATUS, 200, -101}, // not +99: a failure never reads as success
    };
    for (const Case &c : cases) {
        loader.clear_faults();
        BootFault f = fault(c.kind, BOOT_CMD_ABOUT, -1);
        f.status = c.status;
        loader.arm(f);
        EXPECT_EQ(BootAbout(&v, &s), c.want) << c.kind;
    }
    loader.clear_faults();
    EXPECT_EQ(BootAbout(nullptr, &s), ERR_NULL_PARAMETER);
    EXPECT_EQ(BootWriteFlash(nullptr, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(all_slots_free());

    J2534_com com;
    boot_client(com).set_type(BOOT_TYPE_NONE6, false);
    EXPECT_EQ(boot_client(com).start_app(), BOOT_ERR_NO_TRANSPORT);
    EXPECT_EQ(boot_client(com).connect(BOOT_TYPE_NONE6, addr.c_str()), BOOT_ERR_TYPE);
    EXPECT_EQ(boot_client(com).connect(BOOT_TYPE_TCP4, "no.such.host.invalid"), ERR_FAILED);
    uint32_t version = 7;
    EXPECT_EQ(boot_client(com).about(&version), BOOT_ERR_SEND); // nothing to send on
    EXPECT_EQ(version, 7u);

    // One UDP boot link per host: port 50003 is taken, and a link opens its socket once.
    J2534_com first, second;
    ASSERT_EQ(boot_client(first).connect(BOOT_TYPE_UDP1, addr.c_str()), 0);
    EXPECT_EQ(boot_client(second).connect(BOOT_TYPE_UDP1, addr.c_str()), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(boot_client(first).connect(BOOT_TYPE_UDP1, addr.c_str()), ERR_DEVICE_IN_USE);
    boot_client(first).close();
    EXPECT_EQ(boot_client(second).connect(BOOT_TYPE_UDP1, addr.c_str()), 0);
}

// The header in two pieces is still one answer.
TEST_F(BootTcp, AnswerInPiecesIsAccepted) {
    ASSERT_TRUE(loader.start(addr));
    loader.arm(fault(BootFault::SPLIT_HEADER, 0, -1));
    uint32_t v = 0, s = 0;
    EXPECT_EQ(BootAbout(&v, &s), 0);
    EXPECT_EQ(s, loader.state().serial);
}

// A 'C' family takes a slot, cannot connect and gives it back; with every slot taken nothing
// is opened.
TEST_F(BootTcp, UnsupportedFamilyAndNoFreeSlot) {
    testsupport::write_current_device("C5", addr);
    uint32_t v = 0, s = 0;
    EXPECT_EQ(BootAbout(&v, &s), BOOT_ERR_TYPE);
    EXPECT_TRUE(all_slots_free());

    SetUp();
    ASSERT_TRUE(loader.start(addr));
    std::vector<std::shared_ptr<J2534_com>> held(MAX_DEVICES);
    for (auto &com : held)
        ASSERT_GE(reserve_boot_slot(com), 0);
    EXPECT_EQ(BootAbout(&v, &s), ERR_EXCEEDED_LIMIT);
    EXPECT_TRUE(loader.record().commands.empty());
    for (uint32_t i = 0; i < MAX_DEVICES; ++i)
        release_boot_slot(static_cast<int>(i));
}

// Through the relay: the boot loader's serial number must be the latched one, or 0.
TEST(BootRelay, SerialNumberGuard) {
    std::string addr = testsupport::unique_loopback();
    vcisim::BootLoader loader;
    vcisim::BootState st;
    st.type = BOOT_TYPE_TCP4;
    vcisim::Simulator relay;
    relay.set_boot_loader(&loader);
    ASSERT_TRUE(relay.start_relay(addr));
    latch_boot_target(addr.c_str(), "user", nullptr, 77, 4);
    Bytes image = random_image(3);
    struct Case {
        uint32_t serial;
        int32_t want;
    } cases[] = {{78, ERR_FAILED}, {0, 0}, {77, 0}};
    for (const Case &c : cases) {
        st.serial = c.serial;
        loader.set_state(st);
        size_t before = loader.record().flash.size();
        EXPECT_EQ(BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr), c.want)
            << c.serial;
        if (c.want != 0) {
            EXPECT_EQ(loader.record().flash.size(), before);
        }
    }
    EXPECT_EQ(loader.flash(BOOT_FLASH_ADDRESS, BOOT_IMAGE_SIZE), image);
    EXPECT_TRUE(all_slots_free());
    clear_boot_target();
    relay.stop();
}

// StartBoot sends 0x4B except to families that need none, and a non-relay device clears the
// latch.
TEST(StartBoot, SendsTheCommandUnlessTheFamilyNeedsNone) {
    std::string addr = testsupport::unique_loopback();
    vcisim::Simulator sim;
    ASSERT_TRUE(sim.start(addr));
    uint32_t id = 0;
    ASSERT_EQ(open_device(("vk0;n" + addr).c_str(), &id), STATUS_NOERROR);
    struct Case {
        const char *sn;
        int sent;
    } cases[] = {{"VK1", 1}, {"N1", 0}, {"C1", 0}, {"X1", 1}};
    latch_boot_target("relay", "u", nullptr, 1, 4);
    for (const Case &c : cases) {
        testsupport::write_current_device(c.sn);
        int before = sim.record().start_boots;
        EXPECT_EQ(StartBoot(id), STATUS_NOERROR);
        EXPECT_EQ(sim.record().start_boots - before, c.sent) << c.sn;
    }
    EXPECT_FALSE(copy_boot_target().valid);
    EXPECT_EQ(StartBoot(id + 1), ERR_INVALID_DEVICE_ID);
    // The boot protocol on the open link itself: TCP types need the link up.
    EXPECT_EQ(boot_open_device(id + 1, BOOT_TYPE_TCP4, addr.c_str()), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(boot_open_device(id, BOOT_TYPE_NONE6, addr.c_str()), BOOT_ERR_TYPE);
    EXPECT_EQ(boot_open_device(id, BOOT_TYPE_TCP4, addr.c_str()), 0);
    close_device(id);
    sim.stop();
}

namespace {

constexpr uint32_t BLOCK_K = BOOT_FLASH_ADDRESS + 5 * BOOT_DATA_MAX;
constexpr uint32_t BLOCK_LAST = BOOT_FLASH_ADDRESS + BOOT_IMAGE_SIZE - BOOT_DATA_MAX;
constexpr uint32_t ATTEMPT_MS = 4000;
// What a whole flash takes on loopback without faults, and a little more.
constexpr uint32_t FLASH_SLACK_MS = 3000;

enum class Path { UDP, TCP, RELAY };

BootFault block_fault(BootFault::Kind kind, uint32_t address, int count) {
    BootFault f = fault(kind, BOOT_CMD_WRITE, count);
    f.address = address;
    return f;
}

// A hostile boot loader: its faults, what the flash must return, and how many attempts must
// run out their whole deadline before it does.
struct Hostile {
    const char *name;
    std::vector<BootFault> faults;
    int32_t want;
    uint32_t expired_attempts;
};

// The last block is answered "not written" (status 5) where the faults alone would let the
// flash through: the client must still be in step to read that answer as the last block's.
BootFault last_block_not_written() {
    BootFault f = block_fault(BootFault::STATUS, BLOCK_LAST, -1);
    f.status = 5;
    return f;
}

std::vector<Hostile> hostile_rows() {
    BootFault late = block_fault(BootFault::DELAY, BLOCK_K, 1);
    late.delay_ms = ATTEMPT_MS + 500;
    BootFault other_cmd = block_fault(BootFault::OTHER_COMMAND, BLOCK_K, -1);
    other_cmd.status = BOOT_CMD_ABOUT;
    BootFault other_address = block_fault(BootFault::OTHER_ADDRESS, BLOCK_K, -1);
    BootFault trickle = block_fault(BootFault::TRICKLE, BLOCK_K, -1);
    trickle.delay_ms = 3000;
    return {
        {"LateAnswerThenDuplicate",
         {late, block_fault(BootFault::DUPLICATE, BLOCK_K + BOOT_DATA_MAX, 1),
          last_block_not_written()},
         5 - 101,
         1},
        {"AnswerForAnotherCommand", {other_cmd}, BOOT_ERR_NO_ANSWER, 3},
        {"AnswerForAnotherAddress", {other_address}, BOOT_ERR_NO_ANSWER, 3},
        {"LostRequest",
         {block_fault(BootFault::DROP_ANSWER, BLOCK_K, 1), last_block_not_written()},
         5 - 101,
         1},
        {"TrickledAnswer", {trickle}, BOOT_ERR_NO_ANSWER, 3},
        {"StallMidFlash", {block_fault(BootFault::STALL, BLOCK_K, 1)}, BOOT_ERR_NO_ANSWER, 3},
    };
}

class HostileLoader : public ::testing::TestWithParam<std::tuple<Path, size_t>> {
  protected:
    void SetUp() override {
        clear_boot_target();
        addr = testsupport::unique_loopback();
        Path path = std::get<0>(GetParam());
        vcisim::BootState st;
        st.type = path == Path::UDP ? BOOT_TYPE_UDP1 : BOOT_TYPE_TCP4;
        loader.set_state(st);
        if (path == Path::RELAY) {
            relay.set_boot_loader(&loader);
            ASSERT_TRUE(relay.start_relay(addr));
            latch_boot_target(addr.c_str(), "user", nullptr, st.serial, 4);
        } else {
            testsupport::write_current_device(path == Path::UDP ? "VK100" : "S100", addr);
            ASSERT_TRUE(loader.start(addr));
        }
    }
    void TearDown() override {
        clear_boot_target();
        relay.stop();
        loader.stop();
    }

    vcisim::BootLoader loader;
    vcisim::Simulator relay;
    std::string addr;
};

} // namespace

// No hostile row is taken for success, no start-application follows an incomplete image, and
// the flash ends within the deadlines of the attempts that had to run out.
TEST_P(HostileLoader, FlashNeverReportsAFailureAsSuccess) {
    const Hostile row = hostile_rows()[std::get<1>(GetParam())];
    for (const BootFault &f : row.faults)
        loader.arm(f);
    Bytes image = random_image(11);
    auto start = std::chrono::steady_clock::now();
    int32_t result = BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(result, row.want);
    EXPECT_EQ(loader.record().start_apps, 0);
    EXPECT_LE(ms, row.expired_attempts * ATTEMPT_MS + FLASH_SLACK_MS);
    EXPECT_TRUE(all_slots_free());
    printf("hostile %s: result %d in %lld ms (deadline %u ms)\n", row.name, result,
           static_cast<long long>(ms), row.expired_attempts * ATTEMPT_MS + FLASH_SLACK_MS);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileLoader,
                         ::testing::Combine(::testing::Values(Path::UDP, Path::TCP, Path::RELAY),
                                            ::testing::Range(size_t{0}, hostile_rows().size())),
                         [](const ::testing::TestParamInfo<std::tuple<Path, size_t>> &i) {
                             Path p = std::get<0>(i.param);
                             return std::string(p == Path::UDP   ? "UDP_"
                                                : p == Path::TCP ? "TCP_"
                                                                 : "Relay_") +
                                    hostile_rows()[std::get<1>(i.param)].name;
                         });
