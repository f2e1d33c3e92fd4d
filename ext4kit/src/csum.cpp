#include "csum.h"

#include "crc.h"
#include "protocol/le.h"

#include <array>
#include <cstring>

namespace ext4kit {

namespace {

constexpr size_t kSbChecksum = 0x3FC;
constexpr size_t kSbChecksumSeed = 0x270;
constexpr size_t kInodeCsumLo = 0x7C;
constexpr size_t kInodeCsumHi = 0x82;

uint32_t crc_le32(uint32_t crc, uint32_t v)
{
    uint8_t b[4];
    le::Put32(b, v);
    return crc32c(crc, b);
}

// The seed of objects that belong to an inode: the inode number and its generation.
uint32_t inode_prefix(const ext4_fs* fs, uint32_t ino, uint32_t generation)
{
    return crc_le32(crc_le32(fs->csum_seed, ino), generation);
}

uint32_t dir_generation(const ext4_inode_ref* ref) { return ref->inode.generation; }

bool inode_has_hi(const ext4_fs* fs, const uint8_t* rec)
{
    return fs->inode_size > 128 && le::Get16(rec + 0x80) >= 4 && 128u + le::Get16(rec + 0x80) <= fs->inode_size;
}

uint32_t inode_crc(const ext4_fs* fs, uint32_t ino, const uint8_t* rec)
{
    const bool hi = inode_has_hi(fs, rec);
    uint32_t c = inode_prefix(fs, ino, le::Get32(rec + 0x64));
    static constexpr std::array<uint8_t, 2> kZero{};
    c = crc32c(c, {rec, kInodeCsumLo});
    c = crc32c(c, kZero);
    if (!hi) return crc32c(c, {rec + kInodeCsumLo + 2, fs->inode_size - kInodeCsumLo - 2});
    c = crc32c(c, {rec + kInodeCsumLo + 2, kInodeCsumHi - kInodeCsumLo - 2});
    c = crc32c(c, kZero);
    return crc32c(c, {rec + kInodeCsumHi + 2, fs->inode_size - kInodeCsumHi - 2});
}

bool extent_tail_at(const ext4_fs* fs, const uint8_t* blk, uint32_t* at)
{
    uint32_t max = le::Get16(blk + 4);
    *at = 12 + 12 * max;
    return le::Get16(blk) == 0xF30A && *at + 4 <= fs->block_size;
}

uint32_t dx_crc(const ext4_inode_ref* dir, const uint8_t* blk, uint32_t count_off, uint32_t tail)
{
    const uint32_t count = le::Get16(blk + count_off + 2);
    uint32_t c = inode_prefix(dir->fs, dir->index, dir_generation(dir));
    c = crc32c(c, {blk, count_off + 8u * count});
    c = crc32c(c, {blk + tail, 4});
    static constexpr std::array<uint8_t, 4> kZero{};
    return crc32c(c, kZero);
}

// Where the dx tail stands, or 0 when limit and count do not leave room for it.
uint32_t dx_tail_at(const ext4_fs* fs, const uint8_t* blk, uint32_t count_off)
{
    const uint32_t limit = le::Get16(blk + count_off), count = le::Get16(blk + count_off + 2);
    const uint32_t tail = count_off + 8 * limit;
    if (count > limit || tail + 8 > fs->block_size) return 0;
    return tail;
}

} // namespace

bool fs_has_csum(const ext4_fs* fs) { return (fs->sb.s_feature_ro_compat & EXT4_FRO_COM_METADATA_CSUM) != 0; }

bool fs_has_group_csum(const ext4_fs* fs)
{
    return (fs->sb.s_feature_ro_compat & (EXT4_FRO_COM_METADATA_CSUM | EXT4_FRO_COM_GDT_CSUM)) != 0;
}

uint32_t fs_csum_seed_of(const ext4_sblock* sb)
{
    if (sb->s_feature_incompat & EXT4_FINCOM_CSUM_SEED) return le::Get32(sb->raw + kSbChecksumSeed);
    return crc32c(0xFFFFFFFFu, sb->s_uuid);
}

void sb_seal(uint8_t* raw)
{
    if (!(le::Get32(raw + 0x64) & EXT4_FRO_COM_METADATA_CSUM)) return;
    le::Put32(raw + kSbChecksum, crc32c(0xFFFFFFFFu, {raw, kSbChecksum}));
}

bool sb_csum_ok(const uint8_t* raw)
{
    if (!(le::Get32(raw + 0x64) & EXT4_FRO_COM_METADATA_CSUM)) return true;
    return le::Get32(raw + kSbChecksum) == crc32c(0xFFFFFFFFu, {raw, kSbChecksum});
}

uint16_t desc_csum(const ext4_fs* fs, uint32_t bgid, const uint8_t* desc)
{
    uint8_t g[4];
    le::Put32(g, bgid);
    if (fs_has_csum(fs)) {
        uint32_t c = crc32c(fs->csum_seed, g);
        c = crc32c(c, {desc, 0x1E});
        static constexpr std::array<uint8_t, 2> kZero{};
        c = crc32c(c, kZero);
        c = crc32c(c, {desc + 0x20, fs->desc_size - 0x20});
        return static_cast<uint16_t>(c);
    }
    uint16_t c = crc16(0xFFFF, fs->sb.s_uuid);
    c = crc16(c, g);
    c = crc16(c, {desc, 0x1E});
    if (fs->desc_size > 0x20) c = crc16(c, {desc + 0x20, fs->desc_size - 0x20});
    return c;
}

uint32_t block_bitmap_bytes(const ext4_fs* fs) { return fs->sb.s_clusters_per_group / 8; }
uint32_t inode_bitmap_bytes(const ext4_fs* fs) { return fs->sb.s_inodes_per_group / 8; }

uint32_t bitmap_csum(const ext4_fs* fs, const uint8_t* bitmap, uint32_t bytes)
{
    return crc32c(fs->csum_seed, {bitmap, bytes});
}

namespace {

uint32_t stored_mask(const ext4_fs* fs) { return fs->desc_size >= 64 ? 0xFFFFFFFFu : 0xFFFFu; }

} // namespace

void bg_set_block_bitmap_csum(const ext4_fs* fs, ext4_bgroup* bg, const uint8_t* bitmap)
{
    if (!fs_has_csum(fs)) return;
    bg->block_bitmap_csum = bitmap_csum(fs, bitmap, block_bitmap_bytes(fs)) & stored_mask(fs);
}

void bg_set_inode_bitmap_csum(const ext4_fs* fs, ext4_bgroup* bg, const uint8_t* bitmap)
{
    if (!fs_has_csum(fs)) return;
    bg->inode_bitmap_csum = bitmap_csum(fs, bitmap, inode_bitmap_bytes(fs)) & stored_mask(fs);
}

bool bg_block_bitmap_ok(const ext4_fs* fs, const ext4_bgroup* bg, const uint8_t* bitmap)
{
    if (!fs_has_csum(fs)) return true;
    return (bitmap_csum(fs, bitmap, block_bitmap_bytes(fs)) & stored_mask(fs)) == bg->block_bitmap_csum;
}

bool bg_inode_bitmap_ok(const ext4_fs* fs, const ext4_bgroup* bg, const uint8_t* bitmap)
{
    if (!fs_has_csum(fs)) return true;
    return (bitmap_csum(fs, bitmap, inode_bitmap_bytes(fs)) & stored_mask(fs)) == bg->inode_bitmap_csum;
}

void inode_seal(const ext4_fs* fs, uint32_t ino, uint8_t* rec)
{
    if (!fs_has_csum(fs)) return;
    const uint32_t c = inode_crc(fs, ino, rec);
    le::Put16(rec + kInodeCsumLo, static_cast<uint16_t>(c));
    if (inode_has_hi(fs, rec)) le::Put16(rec + kInodeCsumHi, static_cast<uint16_t>(c >> 16));
}

bool inode_csum_ok(const ext4_fs* fs, uint32_t ino, const uint8_t* rec)
{
    if (!fs_has_csum(fs)) return true;
    bool zero = true;
    for (uint32_t i = 0; i < fs->inode_size && zero; ++i) zero = rec[i] == 0;
    if (zero) return true;
    const uint32_t c = inode_crc(fs, ino, rec);
    if (le::Get16(rec + kInodeCsumLo) != static_cast<uint16_t>(c)) return false;
    return !inode_has_hi(fs, rec) || le::Get16(rec + kInodeCsumHi) == static_cast<uint16_t>(c >> 16);
}

void xattr_block_seal(const ext4_fs* fs, uint64_t blk_no, uint8_t* blk)
{
    constexpr uint32_t kChecksum = 0x10;
    if (!fs_has_csum(fs)) return;
    uint8_t no[8];
    le::Put64(no, blk_no);
    uint32_t c = crc32c(fs->csum_seed, no);
    c = crc32c(c, {blk, kChecksum});
    c = crc32c(c, std::array<uint8_t, 4>{});
    le::Put32(blk + kChecksum, crc32c(c, {blk + kChecksum + 4, fs->block_size - kChecksum - 4}));
}

void extent_block_seal(const ext4_inode_ref* ref, uint8_t* blk)
{
    const ext4_fs* fs = ref->fs;
    uint32_t at = 0;
    if (!fs_has_csum(fs) || !extent_tail_at(fs, blk, &at)) return;
    le::Put32(blk + at, crc32c(inode_prefix(fs, ref->index, ref->inode.generation), {blk, at}));
}

bool extent_block_csum_ok(const ext4_inode_ref* ref, const uint8_t* blk)
{
    const ext4_fs* fs = ref->fs;
    uint32_t at = 0;
    if (!fs_has_csum(fs)) return true;
    if (!extent_tail_at(fs, blk, &at)) return false;
    return le::Get32(blk + at) == crc32c(inode_prefix(fs, ref->index, ref->inode.generation), {blk, at});
}

bool dir_leaf_has_tail(const ext4_fs* fs, const uint8_t* blk)
{
    const uint8_t* t = blk + fs->block_size - kDirTailSize;
    return le::Get32(t) == 0 && le::Get16(t + 4) == kDirTailSize && t[6] == 0 && t[7] == 0xDE;
}

void dir_leaf_seal(const ext4_inode_ref* dir, uint8_t* blk)
{
    const ext4_fs* fs = dir->fs;
    if (!fs_has_csum(fs)) return;
    uint8_t* t = blk + fs->block_size - kDirTailSize;
    le::Put32(t, 0);
    le::Put16(t + 4, kDirTailSize);
    t[6] = 0;
    t[7] = 0xDE;
    const uint32_t c = crc32c(inode_prefix(fs, dir->index, dir_generation(dir)), {blk, fs->block_size - kDirTailSize});
    le::Put32(t + 8, c);
}

bool dir_leaf_csum_ok(const ext4_inode_ref* dir, const uint8_t* blk)
{
    const ext4_fs* fs = dir->fs;
    if (!fs_has_csum(fs)) return true;
    if (!dir_leaf_has_tail(fs, blk)) return false;
    const uint32_t c = crc32c(inode_prefix(fs, dir->index, dir_generation(dir)), {blk, fs->block_size - kDirTailSize});
    return le::Get32(blk + fs->block_size - kDirTailSize + 8) == c;
}

void dx_seal(const ext4_inode_ref* dir, uint8_t* blk, uint32_t count_off)
{
    if (!fs_has_csum(dir->fs)) return;
    const uint32_t tail = dx_tail_at(dir->fs, blk, count_off);
    if (tail == 0) return;
    le::Put32(blk + tail, 0);
    le::Put32(blk + tail + 4, dx_crc(dir, blk, count_off, tail));
}

bool dx_csum_ok(const ext4_inode_ref* dir, const uint8_t* blk, uint32_t count_off)
{
    if (!fs_has_csum(dir->fs)) return true;
    const uint32_t tail = dx_tail_at(dir->fs, blk, count_off);
    if (tail == 0) return false;
    return le::Get32(blk + tail + 4) == dx_crc(dir, blk, count_off, tail);
}

namespace {

uint32_t orphan_block_crc(const ext4_inode_ref* ref, uint64_t pblock, const uint8_t* blk)
{
    uint8_t nr[8];
    le::Put64(nr, pblock);
    const uint32_t c = crc32c(inode_prefix(ref->fs, ref->index, ref->inode.generation), nr);
    return crc32c(c, {blk, ref->fs->block_size - 8});
}

} // namespace

void orphan_block_seal(const ext4_inode_ref* ref, uint64_t pblock, uint8_t* blk)
{
    if (!fs_has_csum(ref->fs)) return;
    le::Put32(blk + ref->fs->block_size - 4, orphan_block_crc(ref, pblock, blk));
}

bool orphan_block_csum_ok(const ext4_inode_ref* ref, uint64_t pblock, const uint8_t* blk)
{
    if (!fs_has_csum(ref->fs)) return true;
    return le::Get32(blk + ref->fs->block_size - 4) == orphan_block_crc(ref, pblock, blk);
}

} // namespace ext4kit
