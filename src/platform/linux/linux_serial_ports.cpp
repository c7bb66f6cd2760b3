// Serial port list on Linux: USB serial devices in /dev, described by their sysfs product name.
#include "platform/fs.h"
#include "platform/serial.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_usb_serial(const std::string &name) {
    return name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0;
}

// First line of the device's product file, at most 127 characters; false when unreadable.
bool read_product(const char *sys_root, const std::string &name, char *out, size_t size) {
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s/device/../product", sys_root, name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    FILE *f = fs_fopen(path, "r");
    if (!f) return false;
    char line[128];
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\n")] = '\0';
    snprintf(out, size, "%s", line);
    return true;
}

} // namespace

int serial_port_list(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                     int max_ports, serial_notes_t *) {
    if (!ports || max_ports <= 0 || !dev_root || !sys_root) return SERIAL_ERR_ARG;
    std::vector<std::string> names;
    fs_list_dir(dev_root, &names);
    int count = 0;
    for (const std::string &name : names) {
        if (count >= max_ports) break;
        if (!is_usb_serial(name)) continue;
        serial_port_info_t &p = ports[count];
        memset(&p, 0, sizeof p);
        // A path that does not fit is left out, never cut.
        int n = snprintf(p.port, sizeof p.port, "%s/%s", dev_root, name.c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof p.port) continue;
        if (!read_product(sys_root, name, p.description, sizeof p.description))
            snprintf(p.description, sizeof p.description, "USB Serial Port");
        ++count;
    }
    return count;
}
