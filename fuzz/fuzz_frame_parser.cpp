// The response parser fed arbitrary bytes in arbitrary chunks.
#include <cstddef>
#include <cstdint>

#include "link/frame_reader.h"
#include "log/j2534_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_log_level = 0;
    if (size < 2) return 0;
    FrameReader reader;
    // The low bit of byte 0 chooses whether the reader expects command 0x43 or 0.
    reader.expect(data[0] & 1 ? 0x43 : 0);
    size_t chunk = 1 + data[1] % 64;
    for (size_t off = 2; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        // A finished frame resets the reader, so the bytes that follow parse as a new frame.
        if (reader.feed(data + off, static_cast<uint16_t>(n)) == RX_DONE) reader.reset();
    }
    return 0;
}
