// JBD2 on-disk format: constants, big-endian field access, the journal superblock
// record and the checksums of the v2/v3 feature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ext4kit::jbd2 {

constexpr uint32_t kMagic = 0xC03B3998u;

enum BlockType : uint32_t {
    kDescriptor = 1,
    kCommit = 2,
    kSuperV1 = 3,
    kSuperV2 = 4,
    kRevoke = 5,
};

// Journal superblock feature bits.
constexpr uint32_t kCompatChecksum = 0x1;
constexpr uint32_t kIncompatRevoke = 0x1;
constexpr uint32_t kIncompat64Bit = 0x2;
constexpr uint32_t kIncompatAsyncCommit = 0x4;
constexpr uint32_t kIncompatCsumV2 = 0x8;
constexpr uint32_t kIncompatCsumV3 = 0x10;
constexpr uint32_t kIncompatFastCommit = 0x20;
// What replay understands; anything else is refused.
constexpr uint32_t kKnownIncompat = kIncompatRevoke | kIncompat64Bit | kIncompatCsumV2 | kIncompatCsumV3;

constexpr uint8_t kChecksumCrc32c = 4;

// Tag flags (the low 16 bits, at byte 6 of every tag form).
constexpr uint16_t kTagEscape = 0x1;
constexpr uint16_t kTagSameUuid = 0x2;
constexpr uint16_t kTagLast = 0x8;

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kRevokeHeaderSize = 16;
constexpr uint32_t kTailSize = 4; // checksum tail of descriptor and revoke blocks
constexpr uint32_t kSuperSize = 1024;

inline uint32_t be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t be64(const uint8_t* p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }
inline void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be64(uint8_t* p, uint64_t v)
{
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// Transaction IDs wrap at 2^32: a is after b when the signed difference is positive.
inline bool tid_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// crc32c (Castagnoli), reflected, without the final inversion: the form the journal
// chains from seed to seed.
uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data);

// The fields of the journal superblock that the kit reads or changes. `raw` keeps the
// 1024 bytes as found so that everything else is written back unchanged.
struct Super {
    uint32_t blocktype = 0;
    uint32_t blocksize = 0;
    uint32_t maxlen = 0;
    uint32_t first = 0;
    uint32_t sequence = 0;
    uint32_t start = 0;
    int32_t errno_ = 0;
    uint32_t feature_compat = 0;
    uint32_t feature_incompat = 0;
    uint32_t feature_ro_compat = 0;
    std::array<uint8_t, 16> uuid{};
    uint8_t checksum_type = 0;
    uint32_t checksum = 0;
    std::array<uint8_t, kSuperSize> raw{};

    bool csum_v2or3() const { return (feature_incompat & (kIncompatCsumV2 | kIncompatCsumV3)) != 0; }
    bool csum_v3() const { return (feature_incompat & kIncompatCsumV3) != 0; }
    bool has_64bit() const { return (feature_incompat & kIncompat64Bit) != 0; }
};

// Decodes the header and the fields; no validation.
void super_decode(const uint8_t* raw1024, Super* s);
// Writes the changeable fields (sequence, start, feature words) into `raw` and, with
// checksums, the superblock checksum.
void super_encode(Super* s);
// The checksum the superblock should carry (csum v2/v3).
uint32_t super_checksum(const uint8_t* raw1024);

// Seed of every per-block checksum: crc32c over the journal UUID.
uint32_t csum_seed(const Super& s);

// Size of one block tag for the journal's features.
uint32_t tag_bytes(const Super& s);

// Checksum of a whole descriptor/revoke/commit block with its checksum field zeroed.
uint32_t block_checksum(uint32_t seed, std::span<const uint8_t> block, size_t csum_off);

// Checksum of a logged data block (as stored in the log) in transaction `tid`.
uint32_t data_checksum(uint32_t seed, uint32_t tid, std::span<const uint8_t> block);

} // namespace ext4kit::jbd2
