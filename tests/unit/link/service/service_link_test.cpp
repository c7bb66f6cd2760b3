// The update and configuration commands over each transport, on a link object of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/flows/service_device.h"
#include "link/service/device_config.h"
#include "link_fixture.h"

class ServiceLink : public OpenedLinkOverEach {};

TEST_P(ServiceLink, AnUpdateAndTheConfigurationTravelOverTheLink) {
    Bytes body(5000);
    // Truncating i * 29 + 1 to a byte gives a pattern that does not repeat every chunk, so a chunk
    // sent twice or out of order would change the compared image.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 29 + 1);
    Bytes file;
    // The update file is three 32-bit words with the body length 5000 in the middle, followed by
    // the 5000 body bytes; the simulator must record exactly the body, so the header is not
    // treated as image data.
    for (uint32_t v : {0u, 5000u, 0u})
        put32(file, v);
    file.insert(file.end(), body.begin(), body.end());
    std::string path = log_folder + "/service_update.bin";
    testsupport::write_file(path, std::string(file.begin(), file.end()));

    ASSERT_EQ(ota_stream_file(*com, "ota_update:", path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(sim.record().ota_image, body);
    // 5000 bytes at 4096 per chunk need two chunks: 4096 bytes, then 904.
    EXPECT_TRUE(logged("I pt_lib ota_update: chunk_size=4096, total_chunks=2, ota_slot=1"));
    EXPECT_TRUE(logged_prefix("I j0 OTA_END response: status=0 (time="));

    ASSERT_EQ(config_write(*com, "{\"k\":\"v\"}"), STATUS_NOERROR);
    char text[64];
    ASSERT_EQ(config_read(*com, text, sizeof text), STATUS_NOERROR);
    EXPECT_STREQ(text, "{\"k\":\"v\"}");
    // The JSON text written above is 9 characters, which is the byte count in this line.
    EXPECT_TRUE(logged_prefix("I j0 CONFIG_READ: 9 bytes (time="));
}

INSTANTIATE_LINK_TESTS(ServiceLink);
