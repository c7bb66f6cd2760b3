// CRC-32 (reflected, polynomial 0xEDB88320) of byte blocks.
#pragma once

#include <cstdint>

uint32_t CRC32_CalcCRCBlock(const uint8_t *data, uint32_t len);
// CRC-32 of the bytes with the 4-byte field at `field` left out.
uint32_t CRC32_CalcCRCBlockWithPos(const uint8_t *data, uint32_t len, const uint8_t *field);
