// File-system record: superblock validation and write-back, group descriptors
// (including the building of uninitialised groups).
#include "internal.h"
#include "le.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

constexpr uint32_t kRwIncompat = EXT4_FINCOM_FILETYPE | EXT4_FINCOM_RECOVER;
constexpr uint32_t kRoIncompat = kRwIncompat | EXT4_FINCOM_EXTENTS | EXT4_FINCOM_64BIT | EXT4_FINCOM_FLEX_BG;
constexpr uint32_t kRwRoCompat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;

bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

int validate_sb(ext4_fs* fs, bool read_only)
{
    const ext4_sblock& sb = fs->sb;
    if (sb.s_magic != EXT4_SUPERBLOCK_MAGIC) return EXT4_ERR_INVAL;
    if (sb.s_rev_level > 1) return EXT4_ERR_NOTSUP;
    uint32_t bs = ext4_sb_get_block_size(&sb);
    if (bs == 0) return EXT4_ERR_NOTSUP;
    if (sb.s_first_data_block != (bs == 1024 ? 1u : 0u)) return EXT4_ERR_INVAL;
    if (sb.s_rev_level == 0) {
        if (sb.s_feature_compat || sb.s_feature_incompat || sb.s_feature_ro_compat) return EXT4_ERR_INVAL;
    }
    uint32_t incompat = sb.s_feature_incompat;
    if (incompat & ~kRoIncompat) return EXT4_ERR_NOTSUP;
    if (!read_only) {
        if (incompat & ~kRwIncompat) return EXT4_ERR_NOTSUP;
        if (sb.s_feature_ro_compat & ~kRwRoCompat) return EXT4_ERR_NOTSUP;
    }
    if ((incompat & EXT4_FINCOM_RECOVER) && !(sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL)) return EXT4_ERR_INVAL;
    if (sb.s_log_cluster_size != sb.s_log_block_size || sb.s_clusters_per_group != sb.s_blocks_per_group)
        return EXT4_ERR_NOTSUP; // clustered allocation
    if (sb.s_blocks_per_group < 8 || sb.s_blocks_per_group > 8 * bs) return EXT4_ERR_INVAL;
    if (sb.s_inodes_per_group == 0 || sb.s_inodes_per_group > 8 * bs) return EXT4_ERR_INVAL;
    uint32_t isz = sb.s_rev_level == 0 ? 128 : sb.s_inode_size;
    if (!pow2(isz) || isz < 128 || isz > bs) return EXT4_ERR_INVAL;
    uint32_t first_ino = sb.s_rev_level == 0 ? 11 : sb.s_first_ino;
    if (first_ino < 3) return EXT4_ERR_INVAL;
    uint64_t blocks = ext4_sb_get_blocks_cnt(&sb);
    uint32_t groups = ext4_block_group_cnt(&sb);
    if (groups == 0) return EXT4_ERR_INVAL;
    if (static_cast<uint64_t>(groups) * sb.s_inodes_per_group != sb.s_inodes_count) return EXT4_ERR_INVAL;
    if (first_ino > sb.s_inodes_count) return EXT4_ERR_INVAL;
    uint32_t ds = ext4_sb_get_desc_size(&sb);
    if (!pow2(ds) || ds > bs) return EXT4_ERR_INVAL;
    uint64_t gdt_blocks = (static_cast<uint64_t>(groups) * ds + bs - 1) / bs;
    if (sb.s_first_data_block + 1 + gdt_blocks > blocks) return EXT4_ERR_INVAL;
    if (blocks > fs->bdev->lg_bcnt) return EXT4_ERR_INVAL; // the device is shorter than the file system
    if (!read_only && blocks > 0xFFFFFFFFull) return EXT4_ERR_NOTSUP;

    fs->block_size = bs;
    fs->inode_size = isz;
    fs->desc_size = ds;
    fs->block_group_count = groups;
    fs->inode_table_blocks =
        static_cast<uint32_t>((static_cast<uint64_t>(sb.s_inodes_per_group) * isz + bs - 1) / bs);
    uint32_t p = bs / 4;
    fs->inode_blocks_per_level[0] = 1;
    fs->inode_blocks_per_level[1] = p;
    fs->inode_blocks_per_level[2] = p * p;
    fs->inode_blocks_per_level[3] = 0; // p^3 may not fit; see inode_max_blocks
    fs->inode_block_limits[0] = EXT4_INODE_DIRECT_BLOCKS;
    fs->inode_block_limits[1] = EXT4_INODE_DIRECT_BLOCKS + p;
    fs->inode_block_limits[2] = EXT4_INODE_DIRECT_BLOCKS + p + p * p;
    fs->inode_block_limits[3] = 0;
    return EOK;
}

uint64_t desc_location(const ext4_fs* fs, uint32_t bgid, uint32_t* off)
{
    uint64_t byte = static_cast<uint64_t>(bgid) * fs->desc_size;
    *off = static_cast<uint32_t>(byte % fs->block_size);
    return fs->sb.s_first_data_block + 1 + byte / fs->block_size;
}

void set_bit(uint8_t* bm, uint32_t i) { bm[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

uint32_t count_zero_bits(const uint8_t* bm, uint32_t n)
{
    uint32_t z = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!(bm[i / 8] & (1u << (i % 8)))) ++z;
    return z;
}

uint64_t group_first_block(const ext4_fs* fs, uint32_t bgid)
{
    return fs->sb.s_first_data_block + static_cast<uint64_t>(bgid) * fs->sb.s_blocks_per_group;
}

void adjust_sb_free_blocks(ext4_fs* fs, int64_t delta)
{
    uint64_t cur = ext4_sb_get_free_blocks_cnt(&fs->sb);
    int64_t v = static_cast<int64_t>(cur) + delta;
    ext4_sb_set_free_blocks_cnt(&fs->sb, v < 0 ? 0 : static_cast<uint64_t>(v));
}

// Builds the block bitmap of a group that was never initialised: its own metadata
// (superblock and descriptor copies, bitmaps, inode table) in use, the rest free,
// positions past the group's end set.
int build_block_bitmap(ext4_fs* fs, uint32_t bgid, ext4_bgroup* bg)
{
    const uint32_t bs = fs->block_size;
    const uint64_t first = group_first_block(fs, bgid);
    const uint32_t n = ext4_blocks_in_group_cnt(&fs->sb, bgid);
    ext4_block b{};
    int rc = ext4_block_get_noread(fs->bdev, &b, bg->block_bitmap);
    if (rc != EOK) return rc;
    std::memset(b.data, 0, bs);
    if (ext4_sb_is_super_in_bg(&fs->sb, bgid)) {
        uint64_t gdt = (static_cast<uint64_t>(fs->block_group_count) * fs->desc_size + bs - 1) / bs;
        uint64_t meta = 1 + gdt + fs->sb.s_reserved_gdt_blocks;
        for (uint64_t i = 0; i < meta && i < n; ++i) set_bit(b.data, static_cast<uint32_t>(i));
    }
    auto mark = [&](uint64_t blk, uint64_t cnt) {
        for (uint64_t k = 0; k < cnt; ++k)
            if (blk + k >= first && blk + k < first + n) set_bit(b.data, static_cast<uint32_t>(blk + k - first));
    };
    mark(bg->block_bitmap, 1);
    mark(bg->inode_bitmap, 1);
    mark(bg->inode_table, fs->inode_table_blocks);
    for (uint32_t i = n; i < bs * 8; ++i) set_bit(b.data, i);
    uint32_t free = count_zero_bits(b.data, n);
    ext4_bcache_set_dirty(b.buf);
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    adjust_sb_free_blocks(fs, static_cast<int64_t>(free) - static_cast<int64_t>(bg->free_blocks_count));
    bg->free_blocks_count = free;
    bg->flags &= static_cast<uint16_t>(~EXT4_BLOCK_GROUP_BLOCK_UNINIT);
    return EOK;
}

int build_inode_bitmap(ext4_fs* fs, ext4_bgroup* bg)
{
    const uint32_t bs = fs->block_size;
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    ext4_block b{};
    int rc = ext4_block_get_noread(fs->bdev, &b, bg->inode_bitmap);
    if (rc != EOK) return rc;
    std::memset(b.data, 0, bs);
    for (uint32_t i = ipg; i < bs * 8; ++i) set_bit(b.data, i);
    ext4_bcache_set_dirty(b.buf);
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    // Zero the table in large runs straight to the device.
    static constexpr uint32_t kChunk = 256 * 1024;
    uint32_t per = std::max<uint32_t>(1, kChunk / bs);
    Bytes zeros(static_cast<size_t>(per) * bs, 0);
    for (uint32_t done = 0; done < fs->inode_table_blocks;) {
        uint32_t n = std::min(per, fs->inode_table_blocks - done);
        rc = ext4_blocks_set_direct(fs->bdev, zeros.data(), bg->inode_table + done, n);
        if (rc != EOK) return rc;
        done += n;
    }
    int64_t delta = static_cast<int64_t>(ipg) - static_cast<int64_t>(bg->free_inodes_count);
    int64_t v = static_cast<int64_t>(fs->sb.s_free_inodes_count) + delta;
    fs->sb.s_free_inodes_count = v < 0 ? 0 : static_cast<uint32_t>(v);
    bg->free_inodes_count = ipg;
    bg->used_dirs_count = 0;
    bg->flags &= static_cast<uint16_t>(~EXT4_BLOCK_GROUP_INODE_UNINIT);
    bg->flags |= EXT4_BLOCK_GROUP_ITABLE_ZEROED;
    return EOK;
}

} // namespace

namespace ext4kit {

bool fs_writable(const ext4_fs* fs) { return fs && !fs->read_only && !fs->recovery_pending; }

int fs_check_writable(const ext4_fs* fs)
{
    if (!fs) return EXT4_ERR_INVAL;
    if (fs->recovery_pending) return EXT4_ERR_NEEDS_RECOVERY;
    if (fs->read_only) return EXT4_ERR_ROFS;
    return EOK;
}

bool fs_block_valid(const ext4_fs* fs, uint64_t b)
{
    return b >= fs->sb.s_first_data_block && b < ext4_sb_get_blocks_cnt(&fs->sb) && b > 0;
}

uint32_t fs_inodes_per_group(const ext4_fs* fs) { return fs->sb.s_inodes_per_group; }
uint32_t fs_blocks_per_group(const ext4_fs* fs) { return fs->sb.s_blocks_per_group; }
bool fs_has_filetype(const ext4_fs* fs) { return (fs->sb.s_feature_incompat & EXT4_FINCOM_FILETYPE) != 0; }

int fs_read_desc(ext4_fs* fs, uint32_t bgid, ext4_bgroup* bg)
{
    if (!fs || !bg || bgid >= fs->block_group_count) return EXT4_ERR_INVAL;
    uint32_t off = 0;
    uint64_t blk = desc_location(fs, bgid, &off);
    ext4_block b{};
    int rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    ext4_bg_decode(&fs->sb, b.data + off, bg);
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    uint64_t blocks = ext4_sb_get_blocks_cnt(&fs->sb);
    if (!fs_block_valid(fs, bg->block_bitmap) || !fs_block_valid(fs, bg->inode_bitmap) ||
        !fs_block_valid(fs, bg->inode_table) || bg->inode_table + fs->inode_table_blocks > blocks)
        return EXT4_ERR_IO;
    return EOK;
}

int fs_write_desc(ext4_fs* fs, uint32_t bgid, const ext4_bgroup* bg)
{
    uint32_t off = 0;
    uint64_t blk = desc_location(fs, bgid, &off);
    ext4_block b{};
    int rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    ext4_bg_encode(&fs->sb, bg, b.data + off);
    ext4_bcache_set_dirty(b.buf);
    return ext4_block_set(fs->bdev, &b);
}

uint16_t fs_in_use_state(const ext4_fs* fs)
{
    const ext4_journal_hooks* j = fs->bdev ? fs->bdev->journal : nullptr;
    if (j && j->sb_write) return fs->state_at_init;
    return static_cast<uint16_t>(fs->state_at_init & ~EXT4_SUPERBLOCK_STATE_VALID_FS);
}

// The one place where the superblock goes to the device.
int fs_write_sb_state(ext4_fs* fs, uint16_t state)
{
    uint8_t raw[EXT4_SUPERBLOCK_SIZE];
    ext4_sb_encode(&fs->sb, raw);
    put16(raw + 0x3A, state);
    ext4_blockdev* bdev = fs->bdev;
    if (bdev->journal && bdev->journal->sb_write) {
        int rc = bdev->journal->sb_write(bdev->journal->ctx, bdev, raw);
        if (rc == EXT4_JOURNAL_KEPT) return EOK;
        if (rc != EOK) return rc;
    }
    return ext4_block_writebytes(bdev, EXT4_SUPERBLOCK_OFFSET, raw, EXT4_SUPERBLOCK_SIZE);
}

} // namespace ext4kit

int ext4_fs_init(ext4_fs* fs, ext4_blockdev* bdev, bool read_only)
{
    if (!fs || !bdev || !bdev->bdif) return EXT4_ERR_INVAL;
    std::memset(static_cast<void*>(fs), 0, sizeof(*fs));
    fs->bdev = bdev;
    fs->read_only = read_only;
    bdev->fs = fs;
    uint8_t raw[EXT4_SUPERBLOCK_SIZE];
    int rc = ext4_block_readbytes(bdev, EXT4_SUPERBLOCK_OFFSET, raw, sizeof raw);
    if (rc != EOK) return rc;
    ext4_sb_decode(raw, &fs->sb);
    uint32_t bs = ext4_sb_get_block_size(&fs->sb);
    if (fs->sb.s_magic != EXT4_SUPERBLOCK_MAGIC) return EXT4_ERR_INVAL;
    if (bs == 0 || bs % bdev->bdif->ph_bsize != 0) return EXT4_ERR_NOTSUP;
    if (bdev->bc && bdev->bc->bufs && bdev->bc->itemsize != bs) return EXT4_ERR_INVAL;
    if (bdev->lg_bsize != bs) {
        if (bdev->bc) {
            rc = ext4_block_cache_flush(bdev);
            if (rc != EOK) return rc;
        }
        ext4_block_set_lb_size(bdev, bs);
    }
    rc = validate_sb(fs, read_only);
    if (rc != EOK) return rc;
    fs->state_at_init = fs->sb.s_state;
    fs->recovery_pending = (fs->sb.s_feature_incompat & EXT4_FINCOM_RECOVER) != 0;
    fs->last_alloc = 0;
    if (fs_writable(fs)) {
        fs->sb.s_mnt_count++;
        rc = fs_write_sb_state(fs, fs_in_use_state(fs));
        if (rc != EOK) return rc;
    }
    return EOK;
}

int ext4_fs_write_super(ext4_fs* fs)
{
    if (!fs || !fs->bdev) return EXT4_ERR_INVAL;
    if (!fs_writable(fs)) return EOK;
    return fs_write_sb_state(fs, fs_in_use_state(fs));
}

int ext4_fs_fini(ext4_fs* fs)
{
    if (!fs || !fs->bdev) return EXT4_ERR_INVAL;
    if (!fs_writable(fs)) return EOK;
    // Metadata first, then the superblock that calls the file system clean. An error
    // state found at init stays recorded.
    int rc = ext4_block_cache_flush(fs->bdev);
    fs->sb.s_state = static_cast<uint16_t>(fs->state_at_init | EXT4_SUPERBLOCK_STATE_VALID_FS);
    int rc2 = fs_write_sb_state(fs, fs->sb.s_state);
    return rc != EOK ? rc : rc2;
}

int ext4_fs_get_block_group_ref(ext4_fs* fs, uint32_t bgid, ext4_block_group_ref* ref)
{
    if (!fs || !ref) return EXT4_ERR_INVAL;
    std::memset(static_cast<void*>(ref), 0, sizeof(*ref));
    int rc = fs_read_desc(fs, bgid, &ref->bg);
    if (rc != EOK) return rc;
    ref->fs = fs;
    ref->index = bgid;
    if (fs_writable(fs)) {
        if (ref->bg.flags & EXT4_BLOCK_GROUP_BLOCK_UNINIT) {
            rc = build_block_bitmap(fs, bgid, &ref->bg);
            if (rc != EOK) return rc;
            ref->dirty = true;
        }
        if (ref->bg.flags & EXT4_BLOCK_GROUP_INODE_UNINIT) {
            rc = build_inode_bitmap(fs, &ref->bg);
            if (rc != EOK) return rc;
            ref->dirty = true;
        }
    }
    return EOK;
}

int ext4_fs_put_block_group_ref(ext4_block_group_ref* ref)
{
    if (!ref || !ref->fs) return EXT4_ERR_INVAL;
    int rc = EOK;
    if (ref->dirty) {
        rc = fs_check_writable(ref->fs);
        if (rc == EOK) rc = fs_write_desc(ref->fs, ref->index, &ref->bg);
    }
    ref->dirty = false;
    ref->fs = nullptr;
    return rc;
}
