/*
 * Keeps two fixed tables that pair a result code with its meaning and a next step: one for the
 * boot-loader calls, one for the update. result_text looks a code up in the table chosen by area,
 * where any area other than "ota" selects the boot table. When there is no row, it falls back
 * first to a range rule, then to a generic row. result_table renders both tables, with the range
 * rule as a closing line, for the help text. Every row holds string literals, so the pointers in a
 * returned ResultText stay valid for the program's whole run.
 */
#include "results.h"

#include <cstdio>

namespace vkpt {

namespace {

// Results of BootAbout, BootWriteFlash and StartBoot: the boot loader's own (negative) and
// the J2534 statuses its flows return.
const ResultText BOOT_RESULTS[] = {
    {-68, "a boot-loader answer arrived damaged (CRC)",
     "check the cable or network and run the command again"},
    {-70, "no boot loader answered in time (or one of another family did)",
     "put the VCI into its boot loader with \"vkpt boot start\"; if it is there, check that "
     "the family letters of its \"sn\" in j2534.json match its label (VK, S, N, M)"},
    {-71, "the request could not be sent whole", "check the network and run the command again"},
    {-74, "the serial number in j2534.json names no boot-loader family this library reaches",
     "write the serial number with its family letters (VK, S, N or M) in \"sn\", or run "
     "\"vkpt use NAME\" while the VCI runs its application"},
    {-88,
     "the boot loader took a block at another address than the one sent (status 13): the image "
     "in flash is incomplete",
     "run \"vkpt flash\" again; the VCI stays in its boot loader until a flash completes"},
    {-96, "the boot loader refused the request with its status 5",
     "run \"vkpt flash\" again; if it repeats, restart the VCI into its boot loader"},
    {-98, "the boot loader of this family cannot be told to start the application",
     "restart the VCI by hand (power)"},
    {-100, "the boot loader does not know the request (status 1)",
     "check that the VCI's family matches the \"sn\" in j2534.json"},
    {4, "the library was called without an image or output", "report this as a fault of vkpt"},
    {7, "the boot flow could not start (the last-error text says why)",
     "check j2534.json: the device needs an \"sn\" with its family letters and an address"},
    {8, "the connection to the boot loader failed",
     "check that the VCI is reachable and in its boot loader (\"vkpt boot start\")"},
    {12, "all 16 device slots of the library are taken", "close other devices, then run it again"},
    {14, "the boot loader's UDP port 50003 is taken by another program here",
     "end the other flash or boot command first"},
    {26, "the device is not open", "open it again; it may have restarted"},
    {27, "the device is not open", "open it again; it may have restarted"},
    {34, "the VCI behind the relay is in its boot loader",
     "flash it: \"vkpt -d NAME flash IMAGE\""},
};

const ResultText OTA_RESULTS[] = {
    {-500, "the update file cannot be opened or read", "check the file's path and rights"},
    {-501, "the update file's header does not fit the file (truncated or not an update file)",
     "use the whole update file as it was published"},
    {-502, "the link failed during the update or an answer was too short",
     "check the connection; the VCI keeps its current firmware; run \"vkpt ota\" again"},
    {-503, "the VCI refused to start the update (or asked for fewer chunks than the file has)",
     "check that the file is for this VCI; its current firmware stays"},
    {-504, "the VCI refused a chunk", "run \"vkpt ota\" again; the current firmware stays"},
    {-505, "the VCI refused to finish the update",
     "run \"vkpt ota\" again; the current firmware stays"},
    {-506, "a chunk kept arriving damaged (three CRC errors)",
     "check the link (a serial or BLE link is the usual cause) and run \"vkpt ota\" again"},
    {-508, "the device is not open", "open it again; it may have restarted"},
    {-509, "no memory for a chunk", "close other programs and run it again"},
};

// Linear scan with N deduced from the array, so callers pass no count. The first row with the code
// wins.
template <size_t N> const ResultText *find(const ResultText (&rows)[N], int32_t code) {
    for (const ResultText &r : rows)
        if (r.code == code) return &r;
    return nullptr;
}

} // namespace

ResultText result_text(const std::string &area, int32_t code) {
    // Any area but "ota" searches the boot table.
    if (const ResultText *r = area == "ota" ? find(OTA_RESULTS, code) : find(BOOT_RESULTS, code))
        return *r;
    // A boot code from -1 to -100 that has no row, such as -50, gets the generic boot-loader row.
    // A code outside that range, or any unlisted "ota" code such as -507, is reported as unknown.
    if (area != "ota" && code >= -100 && code <= -1)
        return {code, "the boot loader refused the request with its own status",
                "run the command again; if it repeats, restart the VCI into its boot loader"};
    return {code, "a result this vkpt does not know", "see the library's log line for the call"};
}

std::string result_table() {
    std::string out;
    char line[512];
    // Iterates over pointers to the first rows of the two tables. Comparing against BOOT_RESULTS
    // then tells which table is current, to pick its row count and heading.
    for (const auto *rows : {&BOOT_RESULTS[0], &OTA_RESULTS[0]}) {
        const bool boot = rows == &BOOT_RESULTS[0];
        const size_t n = boot ? sizeof BOOT_RESULTS / sizeof *BOOT_RESULTS
                              : sizeof OTA_RESULTS / sizeof *OTA_RESULTS;
        out += boot ? "boot loader (flash, boot about, boot start):\n" : "update (ota):\n";
        for (size_t i = 0; i < n; ++i) {
            // %5d right-aligns codes to five characters, as in "  -100". snprintf cuts a row
            // longer than 511 characters instead of overrunning line.
            snprintf(line, sizeof line, "  %5d  %s; next: %s\n", rows[i].code, rows[i].meaning,
                     rows[i].next);
            out += line;
        }
    }
    // The rows bear this rule out: status 5 gives -96, status 1 gives -100, status 13 gives -88.
    out += "other results from -1 to -100 are the boot loader's own status S, as S - 101\n";
    return out;
}

} // namespace vkpt
