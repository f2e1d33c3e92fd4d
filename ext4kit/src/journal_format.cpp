// JBD2 superblock coding and the crc32c checksums of the v2/v3 feature.
#include "journal_format.h"

#include "crc.h"

#include "ext4.h"

#include <cstring>

namespace ext4kit::jbd2 {

namespace {

constexpr size_t kOffBlocksize = 0x0C, kOffMaxlen = 0x10, kOffFirst = 0x14, kOffSequence = 0x18,
                 kOffStart = 0x1C, kOffErrno = 0x20, kOffCompat = 0x24, kOffIncompat = 0x28,
                 kOffRoCompat = 0x2C, kOffUuid = 0x30, kOffNrUsers = 0x40, kOffCsumType = 0x50, kOffChecksum = 0xFC;

} // namespace

uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data) { return ext4kit::crc32c(crc, data); }

void super_decode(const uint8_t* r, Super* s)
{
    std::memcpy(s->raw.data(), r, kSuperSize);
    s->blocktype = be32(r + 4);
    s->blocksize = be32(r + kOffBlocksize);
    s->maxlen = be32(r + kOffMaxlen);
    s->first = be32(r + kOffFirst);
    s->sequence = be32(r + kOffSequence);
    s->start = be32(r + kOffStart);
    s->errno_ = static_cast<int32_t>(be32(r + kOffErrno));
    bool v2 = s->blocktype == kSuperV2;
    s->feature_compat = v2 ? be32(r + kOffCompat) : 0;
    s->feature_incompat = v2 ? be32(r + kOffIncompat) : 0;
    s->feature_ro_compat = v2 ? be32(r + kOffRoCompat) : 0;
    std::memcpy(s->uuid.data(), r + kOffUuid, 16);
    s->checksum_type = r[kOffCsumType];
    s->checksum = be32(r + kOffChecksum);
}

uint32_t super_checksum(const uint8_t* raw1024)
{
    std::array<uint8_t, kSuperSize> tmp;
    std::memcpy(tmp.data(), raw1024, kSuperSize);
    std::memset(tmp.data() + kOffChecksum, 0, 4);
    return crc32c(0xFFFFFFFFu, tmp);
}

void super_encode(Super* s)
{
    uint8_t* r = s->raw.data();
    put_be32(r + kOffSequence, s->sequence);
    put_be32(r + kOffStart, s->start);
    if (s->blocktype == kSuperV2) {
        put_be32(r + kOffCompat, s->feature_compat);
        put_be32(r + kOffIncompat, s->feature_incompat);
        put_be32(r + kOffRoCompat, s->feature_ro_compat);
    }
    if (s->csum_v2or3()) {
        r[kOffCsumType] = s->checksum_type;
        s->checksum = super_checksum(r);
        put_be32(r + kOffChecksum, s->checksum);
    }
}

uint32_t csum_seed(const Super& s) { return crc32c(0xFFFFFFFFu, s.uuid); }

uint32_t tag_bytes(const Super& s)
{
    if (s.csum_v3()) return 16;
    uint32_t sz = 12;
    if (s.feature_incompat & kIncompatCsumV2) sz += 2;
    return s.has_64bit() ? sz : sz - 4;
}

uint32_t block_checksum(uint32_t seed, std::span<const uint8_t> block, size_t csum_off)
{
    static constexpr std::array<uint8_t, 4> kZero{};
    uint32_t c = crc32c(seed, block.first(csum_off));
    c = crc32c(c, kZero);
    return crc32c(c, block.subspan(csum_off + 4));
}

uint32_t data_checksum(uint32_t seed, uint32_t tid, std::span<const uint8_t> block)
{
    std::array<uint8_t, 4> seq;
    put_be32(seq.data(), tid);
    return crc32c(crc32c(seed, seq), block);
}

} // namespace ext4kit::jbd2

void ext4_journal_sb_make(uint8_t* raw1024, uint32_t block_size, uint32_t blocks, const uint8_t* uuid)
{
    using namespace ext4kit::jbd2;
    std::memset(raw1024, 0, kSuperSize);
    put_be32(raw1024, kMagic);
    put_be32(raw1024 + 4, kSuperV2);
    put_be32(raw1024 + kOffBlocksize, block_size);
    put_be32(raw1024 + kOffMaxlen, blocks);
    put_be32(raw1024 + kOffFirst, 1);
    put_be32(raw1024 + kOffSequence, 1);
    put_be32(raw1024 + kOffStart, 0);
    if (uuid) std::memcpy(raw1024 + kOffUuid, uuid, 16);
    put_be32(raw1024 + kOffNrUsers, 1); // an internal journal serves one file system
}
