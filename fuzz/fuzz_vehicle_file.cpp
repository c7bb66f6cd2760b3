// Vehicle files and candump logs of any content; what is accepted runs its broadcasts and
// answers a few requests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vehicle/sim_traffic.h"
#include "vehicle/sim_vehicle_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    std::vector<vcisim::LogFrame> log;
    // The candump result and its frames are not checked; the parser only has to return on any
    // text.
    vcisim::parse_candump(text, log, error);
    vcisim::VehicleModel model;
    // The same text goes to the vehicle parser, and only a model it accepts goes on to the
    // broadcasts and requests.
    if (!vcisim::parse_vehicle(text, "fuzz.json", model, error)) return 0;
    const auto now = vcisim::SimClock::now();
    for (const vcisim::EcuModel &e : model.ecus) {
        for (const vcisim::Broadcast &b : e.broadcasts) {
            // Each broadcast starts at the same clock reading and yields three frames in a row.
            vcisim::LiveBroadcast live(b, now);
            for (int i = 0; i < 3; ++i)
                live.next_frame();
        }
        vcisim::Ecu ecu(e);
        // Every ECU answers the same five fixed requests, each with false and the same
        // 17-character text.
        for (const std::vector<uint8_t> &req :
             std::vector<std::vector<uint8_t>>{{0x22, 0xF1, 0x90},
                                               {0x19, 0x02, 0xFF},
                                               {0x10, 0x02},
                                               {0x27, 0x01},
                                               {0x31, 0x01, 0xFF, 0x00}})
            ecu.answer(req, false, "WVKSIM00000000042");
    }
    return 0;
}
