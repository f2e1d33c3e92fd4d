// The two CRCs of the on-disk formats, in the raw form the formats chain: no
// inversion of the start value or of the result.
#pragma once

#include <cstdint>
#include <span>

namespace ext4kit {

// CRC32c (Castagnoli, reflected polynomial 0x82F63B78).
uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data);
// CRC16 with the reflected polynomial 0xA001 (group descriptors under gdt_csum).
uint16_t crc16(uint16_t crc, std::span<const uint8_t> data);

} // namespace ext4kit
