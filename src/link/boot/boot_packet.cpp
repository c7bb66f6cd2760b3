/*
 * Lays out the boot header as little-endian fields at offsets 0, 2, 4, 6, 10 and 14. Packets are
 * sealed and checked with a CRC-32 that skips the 4-byte field at offset 14.
 */
#include "link/boot/boot_packet.h"

#include "link/wire.h"
#include "platform/crc32.h"

boot_header_t boot_read_header(const uint8_t *p) {
    boot_header_t h;
    h.type = get_u16le(p);
    h.cmd = get_u16le(p + 2);
    h.length = get_u16le(p + 4);
    h.address = get_u32le(p + 6);
    h.status = get_u32le(p + 10);
    h.crc = get_u32le(p + BOOT_CRC_OFFSET);
    return h;
}

void boot_write_header(uint8_t *p, const boot_header_t &h) {
    put_u16le(p, h.type);
    put_u16le(p + 2, h.cmd);
    put_u16le(p + 4, h.length);
    put_u32le(p + 6, h.address);
    put_u32le(p + 10, h.status);
}

uint32_t boot_packet_crc(const uint8_t *packet, uint32_t size) {
    return CRC32_CalcCRCBlockWithPos(packet, size, packet + BOOT_CRC_OFFSET);
}

uint32_t boot_seal(uint8_t *packet) {
    // The size comes from the length field: 1,024 data bytes give 1,042.
    uint32_t size = BOOT_HEADER_SIZE + get_u16le(packet + 4);
    put_u32le(packet + BOOT_CRC_OFFSET, boot_packet_crc(packet, size));
    return size;
}

boot_packet_check_t boot_check_packet(const uint8_t *d, size_t size, uint32_t *calc) {
    // Size limits and the length field are checked first, and a malformed packet returns before
    // *calc is written.
    if (size < BOOT_HEADER_SIZE || size > BOOT_PACKET_MAX ||
        size != BOOT_HEADER_SIZE + get_u16le(d + 4))
        return BOOT_PACKET_MALFORMED;
    *calc = boot_packet_crc(d, static_cast<uint32_t>(size));
    return *calc == get_u32le(d + BOOT_CRC_OFFSET) ? BOOT_PACKET_OK : BOOT_PACKET_BAD_CRC;
}
