// Serial port list on macOS: the serial clients in the I/O registry, described by the product
// name of the USB device they belong to.
#include "common/copy_cut.h"
#include "platform/serial.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>
#include <cstring>

namespace {

// A string property of the entry (or, with search_parents, of the nearest parent that has it)
// copied into out; false when there is none.
bool registry_string(io_registry_entry_t entry, CFStringRef key, bool search_parents, char *out,
                     size_t size) {
    CFTypeRef value = search_parents
                          ? IORegistryEntrySearchCFProperty(
                                entry, kIOServicePlane, key, kCFAllocatorDefault,
                                kIORegistryIterateRecursively | kIORegistryIterateParents)
                          : IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
    if (!value) return false;
    bool ok = CFGetTypeID(value) == CFStringGetTypeID() &&
              CFStringGetCString(static_cast<CFStringRef>(value), out, static_cast<CFIndex>(size),
                                 kCFStringEncodingUTF8);
    CFRelease(value);
    return ok;
}

} // namespace

int serial_port_list(const char *, const char *, serial_port_info_t *ports, int max_ports,
                     serial_notes_t *notes) {
    if (!ports || max_ports <= 0) return SERIAL_ERR_ARG;
    CFMutableDictionaryRef matching = IOServiceMatching(kIOSerialBSDServiceValue);
    if (!matching) {
        notes->add('E', "IOServiceMatching failed");
        return SERIAL_ERR_IO;
    }
    CFDictionarySetValue(matching, CFSTR(kIOSerialBSDTypeKey), CFSTR(kIOSerialBSDAllTypes));
    io_iterator_t services = 0;
    // Takes the matching dictionary whatever the result.
    kern_return_t kr = IOServiceGetMatchingServices(MACH_PORT_NULL, matching, &services);
    if (kr != KERN_SUCCESS) {
        notes->add('E', "IOServiceGetMatchingServices failed: %d", kr);
        return SERIAL_ERR_IO;
    }
    int count = 0;
    io_object_t service;
    while (count < max_ports && (service = IOIteratorNext(services)) != 0) {
        char path[sizeof ports[0].port];
        // A path that does not fit is left out, never cut.
        if (registry_string(service, CFSTR(kIOCalloutDeviceKey), false, path, sizeof path) &&
            strstr(path, "/dev/tty.")) {
            serial_port_info_t &p = ports[count++];
            memset(&p, 0, sizeof p);
            copy_cut(p.port, sizeof p.port, path);
            if (!registry_string(service, CFSTR("USB Product Name"), true, p.description,
                                 sizeof p.description))
                copy_cut(p.description, sizeof p.description, "Serial Port");
        }
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    return count;
}
