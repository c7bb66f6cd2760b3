// Reads a vehicle file: JSON describing ECUs, their identifiers, diagnostic content and
// broadcast traffic. See share/vehicle.json for every key it knows.
#pragma once

#include <string>

#include "vehicle/sim_ecu.h"

namespace vcisim {

// False with `error` as "FILE:LINE: reason" when the file cannot be read or is refused.
bool read_vehicle_file(const std::string &path, VehicleModel &model, std::string &error);
// The same for text already read; `name` stands for the file in the error.
bool parse_vehicle(const std::string &text, const std::string &name, VehicleModel &model,
                   std::string &error);
// Reads a whole file of at most 16 MiB. False with "FILE: reason".
bool read_text_file(const std::string &path, std::string &text, std::string &error);

} // namespace vcisim
