// Streaming an update file to a VCI: the checks of the file, the chunks with their retries.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api/flows/service_device.h"
#include "link/service/ota.h"
#include "log/j2534_log.h"
#include "platform/crc32.h"

namespace {

constexpr const char *TAG = "pt_lib";
// A chunk is sent at most three times in all: the first send and two resends after CRC errors.
constexpr int CRC_ATTEMPTS = 3;
// Target size of one file read; the buffer actually allocated is a whole number of chunks.
constexpr size_t BLOCK_BYTES = 256 * 1024;

// Deleter for File, so the update file is closed on every return path.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The abort's answer is ignored, so the caller returns the failure that caused the abort and not
// the abort's own result.
void abort_update(J2534_com &com) {
    ota_abort_response_t ignored{};
    ota_abort(com, &ignored);
}

// Sends one chunk, again after each CRC error, at most CRC_ATTEMPTS times.
int32_t send_chunk(J2534_com &com, const char *who, uint16_t seq, const uint8_t *bytes,
                   uint16_t count) {
    // The CRC is computed once and each resend repeats the same bytes with the same CRC.
    uint32_t crc = CRC32_CalcCRCBlock(bytes, count);
    for (int attempt = 1; attempt <= CRC_ATTEMPTS; ++attempt) {
        ota_data_response_t answer{};
        int32_t result = ota_data(com, seq, bytes, count, crc, &answer);
        if (result == 0) return 0;
        // Any failure other than a CRC error ends the attempts at once with that result.
        if (result != OTA_ERR_CRC) {
            log_line(0, 'E', TAG, "%s seq %u failed (%d)\n", who, seq, result);
            return result;
        }
        log_line(0, 'W', TAG, "%s seq %u CRC error, retries left %d\n", who, seq,
                 CRC_ATTEMPTS - attempt);
    }
    log_line(0, 'E', TAG, "%s seq %u max retries exceeded\n", who, seq);
    return OTA_ERR_CRC;
}

// Everything after an accepted begin; the caller sends the abort on failure. The chunks are
// cut from blocks of about BLOCK_BYTES read at once, and sent from there.
int32_t stream_chunks(J2534_com &com, const char *who, FILE *file, const ota_begin_response_t &plan,
                      ota_progress_cb progress, void *context) {
    // A zero chunk size from the VCI counts as 1 in the buffer arithmetic, so the division below
    // never divides by zero.
    const size_t chunk = plan.chunk ? plan.chunk : 1;
    // The block is the largest multiple of the chunk not above BLOCK_BYTES, or one chunk when a
    // chunk is larger: chunk 4000 gives 65 chunks, 260000 bytes; chunk 300000 gives 300000.
    size_t block_size = chunk * (chunk < BLOCK_BYTES ? BLOCK_BYTES / chunk : 1);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
    // When the large block cannot be allocated, one chunk's worth is tried before giving up.
    if (!block) block.reset(new (std::nothrow) uint8_t[block_size = chunk]);
    if (!block) {
        log_line(0, 'E', TAG, "%s cannot allocate %u bytes\n", who, plan.chunk);
        return OTA_ERR_ALLOC;
    }
    size_t have = 0, pos = 0; // bytes in the block, and the next chunk's start
    for (uint32_t seq = 0; seq < plan.total; ++seq) {
        // Refills only when less than a full chunk is left; the leftover bytes move to the front
        // so the next chunk stays contiguous in the block.
        if (have - pos < chunk && !feof(file) && !ferror(file)) {
            memmove(block.get(), block.get() + pos, have - pos);
            have -= pos;
            pos = 0;
            have += fread(block.get() + have, 1, block_size - have, file);
        }
        // The last chunk may be shorter than plan.chunk when the file runs out.
        size_t count = have - pos < plan.chunk ? have - pos : plan.chunk;
        // Nothing left to send before end of file means the read failed.
        if (count == 0 && !feof(file)) {
            log_line(0, 'E', TAG, "%s read error at seq %u\n", who, seq);
            return OTA_ERR_FILE;
        }
        int32_t result = send_chunk(com, who, static_cast<uint16_t>(seq), block.get() + pos,
                                    static_cast<uint16_t>(count));
        if (result != 0) return result;
        pos += count;
        if (progress) {
            log_write_pending(); // the host may not come back
            progress(seq + 1, plan.total, context);
        }
    }
    return 0;
}

} // namespace

int32_t ota_stream_file(J2534_com &com, const char *who, const char *path, ota_progress_cb progress,
                        void *context) {
    // A null path skips fopen and takes the same failure path as a file that cannot be opened.
    File file(path ? fopen(path, "rb") : nullptr);
    if (!file) {
        log_line(0, 'E', TAG, "%s cannot open file '%s'\n", who, path ? path : "(null)");
        return OTA_ERR_FILE;
    }
    long size = -1;
    // size stays -1 when the seek or the tell fails, which then fails the size check below.
    if (fseek(file.get(), 0, SEEK_END) == 0) size = ftell(file.get());
    // Rewinds to the start so the header is read from offset 0.
    fseek(file.get(), 0, SEEK_SET);
    if (size < static_cast<long>(OTA_HEADER_SIZE)) {
        log_line(0, 'E', TAG, "%s file too small (%ld bytes)\n", who, size);
        return OTA_ERR_HEADER;
    }
    uint8_t head[OTA_HEADER_SIZE];
    ota_header_t header{};
    size_t got = fread(head, 1, sizeof head, file.get());
    // The number of bytes actually read goes to the parser, not the buffer size.
    if (!ota_header_read(head, got, &header)) {
        log_line(0, 'E', TAG, "%s cannot read header\n", who);
        return OTA_ERR_HEADER;
    }
    log_line(0, 'I', TAG, "%s file=%s, devs=%u, ota0=%u, ota1=%u\n", who, path, header.devs,
             header.ota0, header.ota1);
    if (!ota_header_fits(header, static_cast<uint64_t>(size))) {
        log_line(0, 'E', TAG, "%s header sizes exceed file size\n", who);
        return OTA_ERR_HEADER;
    }

    ota_begin_response_t plan{};
    int32_t result = ota_begin(com, header.devs, header.ota0, header.ota1, &plan);
    // Begin was not accepted, so no abort is sent on this path.
    if (result != 0) {
        log_line(0, 'E', TAG, "%s OTA_BEGIN failed (%d)\n", who, result);
        return result;
    }
    log_line(0, 'I', TAG, "%s chunk_size=%u, total_chunks=%u, ota_slot=%u\n", who, plan.chunk,
             plan.total, plan.slot);
    // The VCI may write one slot and ask for fewer bytes than the file holds: it gets what it
    // asks for, and the log says so.
    uint64_t body = static_cast<uint64_t>(size) - OTA_HEADER_SIZE;
    // Widened to 64 bits before multiplying, so a large chunk size times a large chunk count does
    // not wrap.
    uint64_t planned = uint64_t{plan.chunk} * plan.total;
    if (planned < body)
        log_line(0, 'W', TAG, "%s VCI asks for %llu of %llu bytes\n", who,
                 static_cast<unsigned long long>(planned), static_cast<unsigned long long>(body));
    result = stream_chunks(com, who, file.get(), plan, progress, context);
    // The file is closed before the abort or the end exchange.
    file.reset();
    if (result != 0) {
        abort_update(com);
        return result;
    }

    ota_end_response_t end{};
    result = ota_end(com, &end);
    // A failed end is only logged and returned; no abort follows it.
    if (result != 0) log_line(0, 'E', TAG, "%s OTA_END failed (%d)\n", who, result);
    return result;
}

int32_t ota_update_by_ip(const char *host, uint16_t port, const char *path,
                         ota_progress_cb progress, void *context) {
    const char *who = "ota_update_by_ip:";
    log_line(0, 'I', TAG, "ota_update_by_ip: starting OTA to %s:%u with file %s\n",
             host ? host : "(null)", port, path ? path : "(null)");
    auto com = std::make_unique<J2534_com>();
    // A null host gives ERR_NULL_PARAMETER here and is then reported as OTA_ERR_LINK, like a
    // failed connect.
    int32_t status = host ? ota_connect_tcp(*com, host, port) : ERR_NULL_PARAMETER;
    if (status != STATUS_NOERROR) {
        log_line(0, 'E', TAG, "ota_update_by_ip: TCP connect failed (%d)\n", status);
        return OTA_ERR_LINK;
    }
    int32_t result = ota_stream_file(*com, who, path, progress, context);
    if (result == 0) log_line(0, 'I', TAG, "%s SUCCESS - device will reboot\n", who);
    // Disconnects after success and failure alike; the link object is freed when com goes out of
    // scope.
    ota_disconnect_tcp(*com);
    return result;
}
