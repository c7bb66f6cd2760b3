// Firmware update over an open device and over a direct TCP link, against the simulated VCI.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/flows/service_device.h"
#include "device_fixture.h"
#include "link/commands.h"
#include "link/service/ota_format.h"
#include "link/transport/tcp.h"

namespace {

// Builds the 12-byte update header: three 32-bit sizes written by put32, whose total must equal
// the body's length.
Bytes header(uint32_t devs, uint32_t ota0, uint32_t ota1) {
    Bytes h;
    for (uint32_t v : {devs, ota0, ota1})
        put32(h, v);
    return h;
}

// Records each progress callback as a (done, total) pair of chunk counts; ctx must point to the
// Progress.
struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    static void cb(uint32_t done, uint32_t total, void *ctx) {
        static_cast<Progress *>(ctx)->calls.emplace_back(done, total);
    }
};

} // namespace

class Ota : public DeviceFixture {
  protected:
    // An update file: the header of the sizes, then the body.
    std::string file(const Bytes &head, const Bytes &body) {
        // A fresh file name for each call keeps the files written in one test apart.
        std::string path = folder + "/update" + std::to_string(++files) + ".bin";
        std::string content(head.begin(), head.end());
        content.append(body.begin(), body.end());
        testsupport::write_file(path, content);
        return path;
    }

    int files = 0;
};

constexpr uint8_t BEGIN = J2534_CMD_OTA_BEGIN, DATA = J2534_CMD_OTA_DATA, END = J2534_CMD_OTA_END,
                  ABORT = J2534_CMD_OTA_ABORT, CLOSE = J2534_CMD_CLOSE;

// The sizes add up to 10000, the body's length. With the simulator's default chunk of 4096 that is
// 4096, 4096 and 10000 - 8192 = 1808.
TEST_F(Ota, StreamsTheFileInTheChunksTheDeviceAsksForThenClosesTheDevice) {
    Bytes body = testsupport::random_bytes(10000, 1);
    std::string path = file(header(1000, 6000, 3000), body);
    Progress p;
    ASSERT_EQ(OtaUpdate(id, path.c_str(), Progress::cb, &p), 0);

    vcisim::DeviceRecord rec = sim.record();
    EXPECT_EQ(rec.ota_sizes, (std::array<uint32_t, 3>{1000, 6000, 3000}));
    EXPECT_EQ(rec.ota_chunk_sizes, (std::vector<uint16_t>{4096, 4096, 1808}));
    EXPECT_EQ(rec.ota_image, body);
    EXPECT_EQ(rec.ota_ends, 1);
    std::vector<vcisim::Request> reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 6u); // begin, three chunks, end; then the device is closed
    EXPECT_EQ(reqs[4].cmd, END);
    EXPECT_EQ(reqs[5].cmd, CLOSE);
    // Each chunk's first two payload bytes hold its sequence number, little-endian, counting from
    // 0.
    for (uint16_t seq = 0; seq < 3; ++seq)
        EXPECT_EQ(reqs[1 + seq].payload[0] | reqs[1 + seq].payload[1] << 8, seq);
    EXPECT_EQ(p.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));

    // The update ends by closing the device, so a second update or an abort on the same id finds
    // no device.
    EXPECT_FALSE(is_open());
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_DEVICE);
    EXPECT_EQ(OtaAbort(id), OTA_ERR_DEVICE);
}

TEST_F(Ota, AMultiMegabyteImageArrivesByteForByte) {
    // A 6133-byte chunk plus the 6 bytes the request adds to each chunk reaches the 6139-byte
    // request limit exactly.
    change_state(
        [](vcisim::DeviceState &s) { s.ota_chunk = 6133; }); // the largest chunk a frame holds
    Bytes body = testsupport::random_bytes(3 * 1024 * 1024 + 17, 2);
    std::string path = file(header(0, static_cast<uint32_t>(body.size()), 0), body);
    ASSERT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(sim.record().ota_image, body);
    EXPECT_EQ(sim.record().ota_crc_mismatches, 0);
}

TEST_F(Ota, AFileThatFailsItsChecksSendsNothing) {
    struct Row {
        const char *what;
        Bytes head, body;
        int32_t result;
    } rows[] = {
        {"11 bytes", Bytes(11, 0), {}, OTA_ERR_HEADER},
        {"sizes one past the file", header(4, 4, 3), Bytes(10, 1), OTA_ERR_HEADER},
        {"sizes that wrap in 32 bits", header(0xFFFFFFF4u, 0, 0), {}, OTA_ERR_HEADER},
        {"sizes that wrap to the file", header(0xFFFFFFFFu, 0xFFFFFFFFu, 12), Bytes(10, 1),
         OTA_ERR_HEADER},
    };
    for (const Row &r : rows) {
        std::string path = file(r.head, r.body);
        EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), r.result) << r.what;
    }
    // A missing file and a null path fail before any frame is sent, and the device stays open.
    EXPECT_EQ(OtaUpdate(id, (folder + "/missing.bin").c_str(), nullptr, nullptr), OTA_ERR_FILE);
    EXPECT_EQ(OtaUpdate(id, nullptr, nullptr, nullptr), OTA_ERR_FILE);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(is_open());
}

TEST_F(Ota, AnEmptyImagePassesTheChecksAndIsAnnounced) {
    // With an all-zero header, BEGIN is followed directly by END; no DATA is sent.
    std::string path = file(header(0, 0, 0), {});
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, END, CLOSE}));
}

TEST_F(Ota, ARefusedOrShortBeginEndsWithoutAbort) {
    std::string path = file(header(10, 0, 0), Bytes(10, 7));
    // A non-zero begin status gives OTA_ERR_BEGIN. A 5-byte begin answer or a dropped link gives
    // OTA_ERR_LINK. None of the three sends ABORT.
    change_state([](vcisim::DeviceState &s) { s.ota_begin_status = 3; });
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_BEGIN);
    change_state([](vcisim::DeviceState &s) { s.ota_begin_status = 0; });
    sim.arm(BEGIN, answer({0, 0, 16, 1, 0}));
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_LINK);
    sim.arm(BEGIN, dropped());
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_LINK);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, BEGIN, BEGIN}));
}

// A VCI that updates one slot may ask for fewer bytes than the file holds: it gets exactly
// those, the update ends normally, and one warning says how much was asked for.
TEST_F(Ota, APlanShorterThanTheFileIsStreamedAsAsked) {
    Bytes body = testsupport::random_bytes(10000, 5);
    std::string path = file(header(1000, 6000, 3000), body);
    // The VCI asks for one chunk in total, so only the first 4096 of the 10000 bytes are sent.
    change_state([](vcisim::DeviceState &s) { s.ota_total = 1; }); // one chunk of 4096 bytes
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, END, CLOSE}));
    EXPECT_EQ(sim.record().ota_image, Bytes(body.begin(), body.begin() + 4096));
    EXPECT_TRUE(logged("W pt_lib ota_update: VCI asks for 4096 of 10000 bytes"));
}

TEST_F(Ota, CrcErrorsAreRetriedTwiceThenTheUpdateIsAborted) {
    std::string path = file(header(100, 0, 0), testsupport::random_bytes(100, 3));
    // The same chunk is sent at most three times. Two CRC errors still succeed, but a third stops
    // the update with ABORT and leaves the device open.
    change_state(
        [](vcisim::DeviceState &s) { s.ota_crc_errors = 2; }); // answers 01 00 00 for seq 0
    ASSERT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, DATA, DATA, END, CLOSE}));

    reopen();
    change_state([](vcisim::DeviceState &s) { s.ota_crc_errors = 3; });
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_CRC);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, DATA, DATA, ABORT}));
    EXPECT_EQ(sim.record().ota_aborts, 1);
    EXPECT_TRUE(is_open());
}

TEST_F(Ota, EveryChunkFailureAfterBeginSendsTheAbortLast) {
    std::string path = file(header(5000, 0, 0), testsupport::random_bytes(5000, 4));
    struct Row {
        const char *what;
        vcisim::Fault fault;
        int32_t result;
    } rows[] = {
        {"device error", answer({2, 0, 0}), OTA_ERR_DATA},
        {"answer of 2 bytes", answer({0, 0}), OTA_ERR_LINK},
        {"error status whose first word looks like a link status", answer({9, 0, 0}), OTA_ERR_DATA},
    };
    for (const Row &r : rows) {
        sim.clear_requests();
        sim.arm(DATA, r.fault);
        EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), r.result) << r.what;
        EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, ABORT})) << r.what;
    }
    change_state(
        [](vcisim::DeviceState &s) { s.ota_chunk = 6134; }); // one byte past the frame limit
    sim.clear_requests();
    path = file(header(7000, 0, 0), testsupport::random_bytes(7000, 4));
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_LINK);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, ABORT}));
    EXPECT_TRUE(is_open());
}

TEST_F(Ota, TheEndCountsADroppedLinkOrAnEmptyAnswerAsSuccess) {
    std::string path = file(header(10, 0, 0), Bytes(10, 9));
    // A drop at END, or an empty answer to it, is counted as success, and the device is closed
    // afterwards.
    change_state([](vcisim::DeviceState &s) { s.ota_drop_at_end = true; });
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(is_open());
    EXPECT_EQ(sim.record().ota_ends, 1);

    change_state([](vcisim::DeviceState &s) { s.ota_drop_at_end = false; });
    reopen();
    sim.arm(END, answer({}));
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(is_open());
}

TEST_F(Ota, ALinkGoneBeforeTheEndIsNoSuccess) {
    std::string path = file(header(10, 0, 0), Bytes(10, 9));
    // The progress callback closes the device after the first chunk. The next step fails with
    // OTA_ERR_LINK, so no END is sent and the simulator counts no completed update.
    struct Closer {
        uint32_t id;
        static void cb(uint32_t, uint32_t, void *ctx) {
            close_device(static_cast<Closer *>(ctx)->id);
        }
    } closer{id};
    EXPECT_EQ(OtaUpdate(id, path.c_str(), Closer::cb, &closer), OTA_ERR_LINK);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, CLOSE}));
    EXPECT_EQ(sim.record().ota_ends, 0);
}

TEST_F(Ota, ARefusedEndLeavesTheDeviceOpenWithoutAbort) {
    std::string path = file(header(10, 0, 0), Bytes(10, 9));
    // A one-byte non-zero answer to END gives OTA_ERR_END, sends no ABORT, and leaves the device
    // open.
    sim.arm(END, answer({7}));
    EXPECT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), OTA_ERR_END);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, END}));
    EXPECT_TRUE(is_open());
}

TEST_F(Ota, AbortAnswersZeroWhateverTheStatus) {
    // The abort returns 0 even for a non-zero device status. An empty answer gives OTA_ERR_LINK,
    // and ids with no open device give OTA_ERR_DEVICE.
    EXPECT_EQ(OtaAbort(id), 0); // no update running: the device answers a non-zero status
    sim.arm(ABORT, answer({}));
    EXPECT_EQ(OtaAbort(id), OTA_ERR_LINK);
    EXPECT_EQ(OtaAbort(MAX_DEVICES - 1), OTA_ERR_DEVICE);
    EXPECT_EQ(OtaAbort(0xFFFFFFFFu), OTA_ERR_DEVICE);
}

TEST_F(Ota, ByAddressUsesItsOwnConnectionWithoutAnOpenCommand) {
    // The device is closed first, so the by-address update must use its own connection. Its
    // commands are only BEGIN, the chunks and END, with no open command and no CLOSE.
    close_device(id);
    Bytes body = testsupport::random_bytes(9000, 5);
    std::string path = file(header(9000, 0, 0), body);
    sim.clear_requests();
    Progress p;
    ASSERT_EQ(ota_update_by_ip(addr.c_str(), vcisim::VCI_TCP_PORT, path.c_str(), Progress::cb, &p),
              0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{BEGIN, DATA, DATA, DATA, END}));
    EXPECT_EQ(sim.record().ota_image, body);
    EXPECT_EQ(p.calls.back(), std::make_pair(3u, 3u));
    // Waits until the simulator holds all five requests: BEGIN, three DATA and END.
    EXPECT_TRUE(sim.wait_requests(5, 100));

    sim.arm(DATA, answer({5, 0, 0}));
    EXPECT_EQ(ota_update_by_ip(addr.c_str(), vcisim::VCI_TCP_PORT, path.c_str(), nullptr, nullptr),
              OTA_ERR_DATA);
    EXPECT_EQ(commands().back(), ABORT);

    // With the simulator stopped, or with a host name that cannot resolve, the connection fails
    // and OTA_ERR_LINK is returned.
    sim.stop();
    EXPECT_EQ(ota_update_by_ip(addr.c_str(), vcisim::VCI_TCP_PORT, path.c_str(), nullptr, nullptr),
              OTA_ERR_LINK);
    EXPECT_EQ(ota_update_by_ip("no.such.host.invalid", vcisim::VCI_TCP_PORT, path.c_str(), nullptr,
                               nullptr),
              OTA_ERR_LINK);
}

// A file longer than the blocks it is read in, with a chunk that does not divide a block:
// every byte arrives once and in order, with its chunk's CRC.
TEST_F(Ota, AFileOfManyReadBlocksArrivesWhole) {
    change_state([](vcisim::DeviceState &s) { s.ota_chunk = 3000; });
    Bytes body = testsupport::random_bytes(700001, 6);
    std::string path = file(header(700001, 0, 0), body);
    ASSERT_EQ(OtaUpdate(id, path.c_str(), nullptr, nullptr), 0);
    vcisim::DeviceRecord rec = sim.record();
    // 700001 bytes in 3000-byte chunks are 233 full chunks plus one of 700001 - 699000 = 1001
    // bytes, 234 in all.
    EXPECT_EQ(rec.ota_chunk_sizes.size(), 234u);
    EXPECT_EQ(rec.ota_chunk_sizes.back(), 700001 % 3000);
    EXPECT_EQ(rec.ota_image, body);
}
