// The simulated ECU's diagnostic server: a whole session of requests and answers, the
// programming sequence with its refusals, and what functional requests leave unanswered.
#include <gtest/gtest.h>

#include "vehicle/sim_ecu.h"
#include "vehicle/sim_isotp.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Passed as the VIN to every answer call; the model sets no 0xF190 identifier, yet the two-DID
// step expects these 17 characters after 0xF1 0x90.
const std::string kVin = "WVKSIM00000000042";

// One ECU on 0x7E0/0x7E8 with a DID, two DTCs, security access, a routine and programming; tests
// that need other fields change a copy before building the Ecu.
vcisim::EcuModel test_model() {
    vcisim::EcuModel s;
    s.name = "engine";
    s.request_id = 0x7E0;
    s.response_id = 0x7E8;
    s.dids[0xF187] = {0xAB};
    s.has_dtcs = true;
    // Code and status pairs: a status mask of 0x08 selects only the first, since 0x2F has that bit
    // set and 0x24 does not, and the count request answers 0x00 0x02.
    s.dtcs = {{0x030100, 0x2F}, {0x011700, 0x24}};
    s.has_security = true;
    s.seed = 0x11223344;
    s.key_xor = 0xA5A5A5A5;
    // The expected key is (seed ^ key_xor) + key_add: 0x11223344 ^ 0xA5A5A5A5 = 0xB48796E1, plus 1
    // gives 0xB48796E2.
    s.key_add = 1;
    s.routines[0xFF00] = {0x00};
    s.programming = true;
    // The download answer reports this limit as 0x00 0x06; a transfer request is the service byte,
    // the counter and the data, so five data bytes come to 7 and are refused with 0x13.
    s.max_block = 6; // 4 data bytes a block
    return s;
}

// Takes the first vector by value, so a braced list can be passed and the joined copy comes back.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// All steps run in order on one Ecu, so each depends on the session, seed, lock, transfer and
// routine state the steps before it left.
TEST(SimEcu, SessionOfRequestsAndAnswers) {
    vcisim::Ecu ecu(test_model());
    // Written high byte first after 0x27 0x02, so good_key ends 0xB4 0x87 0x96 0xE2.
    const uint32_t key = (0x11223344u ^ 0xA5A5A5A5u) + 1;
    const Bytes good_key = {
        0x27, 0x02, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    // Address and length format 0x44 gives four bytes of address and four of size; the size is 6,
    // matching the image checked at the end.
    const Bytes download = {0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 0, 0, 6};
    struct Step {
        const char *what;
        Bytes req;
        Bytes answer; // empty: silent
    };
    // Order matters: the wrong key spends the seed, so the right key is refused until a new seed;
    // block 1 repeated is answered but not stored twice; and past the size fails because 4 + 3
    // bytes exceed the announced 6.
    const Step steps[] = {
        {"one DID", {0x22, 0xF1, 0x87}, {0x62, 0xF1, 0x87, 0xAB}},
        {"two DIDs, VIN from the state",
         {0x22, 0xF1, 0x87, 0xF1, 0x90},
         cat({0x62, 0xF1, 0x87, 0xAB, 0xF1, 0x90}, Bytes(kVin.begin(), kVin.end()))},
        {"unknown DID", {0x22, 0x12, 0x34}, {0x7F, 0x22, 0x31}},
        {"half a DID", {0x22, 0xF1}, {0x7F, 0x22, 0x13}},
        {"DTC count", {0x19, 0x01, 0xFF}, {0x59, 0x01, 0xFF, 0x01, 0x00, 0x02}},
        {"DTCs by status", {0x19, 0x02, 0x08}, {0x59, 0x02, 0xFF, 0x03, 0x01, 0x00, 0x2F}},
        {"DTC sub-function", {0x19, 0x05}, {0x7F, 0x19, 0x12}},
        {"clear unknown group", {0x14, 0x12, 0x34, 0x56}, {0x7F, 0x14, 0x31}},
        {"clear all", {0x14, 0xFF, 0xFF, 0xFF}, {0x54}},
        {"cleared", {0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF}},
        {"seed in the default session", {0x27, 0x01}, {0x7F, 0x27, 0x7F}},
        {"download in the default session", download, {0x7F, 0x34, 0x7F}},
        {"programming session", {0x10, 0x02}, {0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}},
        {"key before seed", {0x27, 0x02, 0, 0, 0, 0}, {0x7F, 0x27, 0x24}},
        {"download while locked", download, {0x7F, 0x34, 0x33}},
        {"seed", {0x27, 0x01}, {0x67, 0x01, 0x11, 0x22, 0x33, 0x44}},
        {"wrong key", {0x27, 0x02, 0, 0, 0, 1}, {0x7F, 0x27, 0x35}},
        {"right key, but the seed was spent", good_key, {0x7F, 0x27, 0x24}},
        {"seed again", {0x27, 0x01}, {0x67, 0x01, 0x11, 0x22, 0x33, 0x44}},
        {"short key", {0x27, 0x02, 0}, {0x7F, 0x27, 0x13}},
        {"right key", good_key, {0x67, 0x02}},
        {"unlocked: zero seed", {0x27, 0x01}, {0x67, 0x01, 0, 0, 0, 0}},
        {"data before download", {0x36, 0x01, 1}, {0x7F, 0x36, 0x24}},
        {"download of 6 bytes", download, {0x74, 0x20, 0x00, 0x06}},
        {"second download", download, {0x7F, 0x34, 0x22}},
        {"wrong counter", {0x36, 0x02, 1}, {0x7F, 0x36, 0x73}},
        {"block 1", {0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},
        {"block 1 repeated", {0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},
        {"block above max_block", {0x36, 0x02, 5, 6, 7, 8, 9}, {0x7F, 0x36, 0x13}},
        {"exit too early", {0x37}, {0x7F, 0x37, 0x24}},
        {"past the size", {0x36, 0x02, 5, 6, 7}, {0x7F, 0x36, 0x71}},
        {"block 2", {0x36, 0x02, 5, 6}, {0x76, 0x02}},
        {"exit with a byte", {0x37, 0x00}, {0x7F, 0x37, 0x13}},
        {"exit", {0x37}, {0x77}},
        {"results before start", {0x31, 0x03, 0xFF, 0x00}, {0x7F, 0x31, 0x24}},
        {"start routine", {0x31, 0x01, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x00, 0x00}},
        {"results", {0x31, 0x03, 0xFF, 0x00}, {0x71, 0x03, 0xFF, 0x00, 0x00}},
        {"unknown routine", {0x31, 0x01, 0x12, 0x34}, {0x7F, 0x31, 0x31}},
        {"positive answer suppressed", {0x3E, 0x80}, {}},
        {"reset", {0x11, 0x01}, {0x51, 0x01}},
        {"locked again after reset", {0x27, 0x01}, {0x7F, 0x27, 0x7F}},
        {"unknown service", {0x2E, 0xF1, 0x90}, {0x7F, 0x2E, 0x11}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // false marks a physical request; the VIN is supplied by the caller on each request.
        EXPECT_EQ(ecu.answer(s.req, false, kVin), s.answer);
    }
    // Blocks 1 and 2 give 1..4 and 5..6; the repeated block 1 left no duplicate bytes.
    EXPECT_EQ(ecu.image(), (Bytes{1, 2, 3, 4, 5, 6}));
}

// A session other than the default one ends after s3_ms without a request, and security
// access locks with it; any request, tester present among them, keeps it going.
TEST(SimEcu, SessionFallsBackAfterTheS3TimeOut) {
    vcisim::EcuModel model = test_model();
    model.s3_ms = 100;
    vcisim::Ecu ecu(model);
    const uint32_t key = (0x11223344u ^ 0xA5A5A5A5u) + 1;
    const Bytes good_key = {
        0x27, 0x02, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    const Bytes zero_seed = {0x67, 0x01, 0, 0, 0, 0};
    const Bytes not_in_session = {0x7F, 0x27, 0x7F};
    auto t = std::chrono::steady_clock::now();
    // Each request carries its own time point, t plus ms, so the time-out is checked without the
    // test sleeping.
    auto at = [&](int ms) { return t + std::chrono::milliseconds(ms); };
    // Enters session 0x03 and unlocks by 20 ms; the s3 clock restarts at each later request.
    ASSERT_EQ(ecu.answer({0x10, 0x03}, false, kVin, at(0)).at(0), 0x50);
    ASSERT_EQ(ecu.answer({0x27, 0x01}, false, kVin, at(10)).at(0), 0x67);
    ASSERT_EQ(ecu.answer(good_key, false, kVin, at(20)), (Bytes{0x67, 0x02}));
    // 90 ms after the key, inside the limit; although nothing is answered, this request still
    // restarts the timer.
    EXPECT_EQ(ecu.answer({0x3E, 0x80}, true, kVin, at(110)), Bytes{}); // functional, silent
    EXPECT_EQ(ecu.answer({0x3E, 0x00}, false, kVin, at(200)), (Bytes{0x7E, 0x00}));
    // Exactly 100 ms after the 200 ms request is not yet a time-out, so the session ends only when
    // more than s3_ms has passed.
    EXPECT_EQ(ecu.answer({0x27, 0x01}, false, kVin, at(300)), zero_seed); // 100 ms: still on
    // 101 ms after the last request the session has fallen back to default, where the seed request
    // is refused with 0x7F.
    EXPECT_EQ(ecu.answer({0x27, 0x01}, false, kVin, at(401)), not_in_session);
    // The default session has no time-out; a new session starts locked.
    EXPECT_EQ(ecu.answer({0x22, 0xF1, 0x87}, false, kVin, at(5000)).at(0), 0x62);
    // Re-entering the session starts locked: the next seed is the model's own, not the zero seed
    // of an unlocked ECU.
    ASSERT_EQ(ecu.answer({0x10, 0x03}, false, kVin, at(5001)).at(0), 0x50);
    EXPECT_EQ(ecu.answer({0x27, 0x01}, false, kVin, at(5002)),
              (Bytes{0x67, 0x01, 0x11, 0x22, 0x33, 0x44}));
}

// Two 4000-byte identifiers in one read do not fit one ISO 15765 message.
TEST(SimEcu, AnswerTooLongForOneMessageIsRefused) {
    vcisim::EcuModel model = test_model();
    // Two identifiers of 4000 bytes each; one fits in an answer, both together do not.
    model.dids[0x0101] = Bytes(4000, 1);
    model.dids[0x0102] = Bytes(4000, 2);
    vcisim::Ecu ecu(model);
    // 0x62, the two identifier bytes and 4000 data bytes make 4003.
    EXPECT_EQ(ecu.answer({0x22, 0x01, 0x01}, false, kVin).size(), 4003u);
    // Both would need 1 + 2 × (2 + 4000) = 8005 bytes, more than the 4095 an ISO 15765 length
    // field allows, so the ECU answers 0x14 instead.
    EXPECT_EQ(ecu.answer({0x22, 0x01, 0x01, 0x01, 0x02}, false, kVin), (Bytes{0x7F, 0x22, 0x14}));
}

TEST(SimEcu, FunctionalRequestsGetNoRefusalsOfServiceOrRange) {
    vcisim::Ecu ecu(test_model());
    bool functional = false;
    // 0x7DF is taken as the functional address and sets the out flag; the ECU's own request_id
    // 0x7E0 clears it.
    EXPECT_TRUE(ecu.addressed(0x7DF, false, functional));
    EXPECT_TRUE(functional);
    EXPECT_TRUE(ecu.addressed(0x7E0, false, functional));
    EXPECT_FALSE(functional);
    // The second argument marks an extended identifier; this ECU uses 11-bit ones, so neither a
    // 29-bit functional identifier nor 0x7E0 flagged as extended reaches it.
    EXPECT_FALSE(ecu.addressed(0x18DB33F1, true, functional)); // an 11-bit ECU
    EXPECT_FALSE(ecu.addressed(0x7E0, true, functional));
    // In functional mode an unknown DID and an unknown service stay silent, but a malformed length
    // still gets 0x13 and tester present still gets its positive answer.
    EXPECT_EQ(ecu.answer({0x22, 0x12, 0x34}, true, kVin), Bytes{});
    EXPECT_EQ(ecu.answer({0x2E, 0x12, 0x34}, true, kVin), Bytes{});
    EXPECT_EQ(ecu.answer({0x22, 0xF1}, true, kVin), (Bytes{0x7F, 0x22, 0x13}));
    EXPECT_EQ(ecu.answer({0x3E, 0x00}, true, kVin), (Bytes{0x7E, 0x00}));
}

// The ECU's side of a segmented request: its flow control after each block, and a lost
// consecutive frame ends the reception.
TEST(SimIsoTp, SegmentedRequestWithTheEcusBlockSize) {
    // receive takes a frame, the functional flag, the ECU's block size and separation time, a
    // time, a list for flow-control frames to send and the buffer for the request, and returns
    // true once the request is complete.
    vcisim::IsoTpLink link;
    const auto now = vcisim::SimClock::now();
    std::vector<vcisim::CanData> out;
    Bytes req;
    // First frame of a 21-byte request carrying bytes 1 to 6; the rest, 7 + 7 + 1 bytes, follows
    // in three consecutive frames.
    const Bytes ff = {0x10, 21, 1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(link.receive(ff.data(), ff.size(), false, 2, 5, now, out, req));
    ASSERT_EQ(out.size(), 1u);
    // Flow control to continue, with the block size 2 and separation time 5 that were passed in.
    EXPECT_EQ(out[0], (Bytes{0x30, 2, 5}));
    out.clear();
    const Bytes cf1 = {0x21, 7, 8, 9, 10, 11, 12, 13}, cf2 = {0x22, 14, 15, 16, 17, 18, 19, 20},
                cf3 = {0x23, 21, 0xAA, 0xAA};
    EXPECT_FALSE(link.receive(cf1.data(), cf1.size(), false, 2, 5, now, out, req));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(link.receive(cf2.data(), cf2.size(), false, 2, 5, now, out, req));
    // cf2 completes a block of two, so the ECU sends the next flow control before cf3.
    ASSERT_EQ(out.size(), 1u); // after the block of 2
    // cf3 holds only byte 21; the 0xAA padding beyond the announced length is dropped.
    EXPECT_TRUE(link.receive(cf3.data(), cf3.size(), false, 2, 5, now, out, req));
    Bytes want;
    for (uint8_t i = 1; i <= 21; ++i)
        want.push_back(i);
    EXPECT_EQ(req, want);

    // A lost frame: the third arrives after the first.
    out.clear();
    req.clear();
    link.receive(ff.data(), ff.size(), false, 0, 0, now, out, req);
    // After this first frame sequence number 1 is expected; 2 arrives, the reception ends, and cf3
    // cannot resume it.
    EXPECT_FALSE(link.receive(cf2.data(), cf2.size(), false, 0, 0, now, out, req));
    EXPECT_FALSE(link.receive(cf3.data(), cf3.size(), false, 0, 0, now, out, req));
    EXPECT_TRUE(req.empty());
    // Functional requests are single frames only.
    EXPECT_FALSE(link.receive(ff.data(), ff.size(), true, 0, 0, now, out, req));
}

} // namespace
