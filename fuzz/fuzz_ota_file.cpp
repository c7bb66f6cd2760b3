// Update files of any content through the update flow on a link without a transport: a file
// that fails its checks gives -501 with nothing sent, one that passes reaches the begin
// command, which fails on the missing link (-502). The checks must agree with the parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "api/flows/service_device.h"
#include "fuzz_quiet.h"
#include "link/j2534_com.h"
#include "link/service/ota_format.h"
#include "log/j2534_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs();
    static std::string path = [] {
        char tmpl[] = "/tmp/fuzz_ota_file_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        return std::string(tmpl);
    }();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) abort();
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) return 0;

    J2534_com com;
    int32_t result = ota_stream_file(com, "fuzz:", path.c_str(), nullptr, nullptr);
    bool refused = ota_file_problem(data, size, size) != nullptr;
    if (result != (refused ? OTA_ERR_HEADER : OTA_ERR_LINK)) abort();
    return 0;
}
