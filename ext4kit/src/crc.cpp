// Table-driven CRCs. CRC32c runs eight bytes per step (eight tables): checksums are
// computed over every metadata block the kit reads or writes.
#include "crc.h"

#include <array>
#include <cstring>

namespace ext4kit {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_crc32c_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr Tables kCrc32c = make_crc32c_tables();
constexpr std::array<uint16_t, 256> kCrc16 = make_crc16_table();

} // namespace

uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data)
{
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n >= 8) {
        // Little-endian assembly of the next eight bytes, whatever the host order.
        uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        uint32_t hi = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                      static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
        crc = kCrc32c[7][lo & 0xFF] ^ kCrc32c[6][(lo >> 8) & 0xFF] ^ kCrc32c[5][(lo >> 16) & 0xFF] ^
              kCrc32c[4][lo >> 24] ^ kCrc32c[3][hi & 0xFF] ^ kCrc32c[2][(hi >> 8) & 0xFF] ^
              kCrc32c[1][(hi >> 16) & 0xFF] ^ kCrc32c[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = kCrc32c[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint16_t crc16(uint16_t crc, std::span<const uint8_t> data)
{
    for (uint8_t b : data) crc = static_cast<uint16_t>(kCrc16[(crc ^ b) & 0xFF] ^ (crc >> 8));
    return crc;
}

} // namespace ext4kit
