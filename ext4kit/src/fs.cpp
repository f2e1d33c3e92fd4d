// File-system record: superblock validation and write-back, group descriptors
// (including the building of uninitialised groups).
#include "csum.h"
#include "internal.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_meta_bg(const ext4_sblock& sb) { return (sb.s_feature_incompat & EXT4_FINCOM_META_BG) != 0; }

// Blocks of the descriptor table that follow each superblock copy.
uint64_t gdt_blocks(const ext4_sblock& sb, uint32_t groups, uint32_t ds, uint32_t bs)
{
    uint64_t all = (static_cast<uint64_t>(groups) * ds + bs - 1) / bs;
    return has_meta_bg(sb) ? std::min<uint64_t>(all, sb.s_first_meta_bg) : all;
}

int validate_sb(ext4_fs* fs, const uint8_t* raw, bool read_only)
{
    const ext4_sblock& sb = fs->sb;
    if (sb.s_magic != EXT4_SUPERBLOCK_MAGIC) return EXT4_ERR_INVAL;
    if (sb.s_rev_level > 1) return note_refusal("revision %u", static_cast<unsigned>(sb.s_rev_level));
    uint32_t bs = ext4_sb_get_block_size(&sb);
    if (bs == 0) return note_refusal("block size 2^%u KiB", static_cast<unsigned>(sb.s_log_block_size));
    if (sb.s_rev_level == 0) {
        if (sb.s_feature_compat || sb.s_feature_incompat || sb.s_feature_ro_compat) return EXT4_ERR_INVAL;
    }
    // A damaged superblock says nothing reliable, not even which features it has.
    if (!sb_csum_ok(raw)) return EXT4_ERR_IO;
    int rc = fs_check_features(fs, read_only);
    if (rc != EOK) return rc;
    // Clusters of several blocks (bigalloc) change the bitmaps, not the block numbers:
    // such a file system is read like any other.
    const bool bigalloc = (sb.s_feature_ro_compat & EXT4_FRO_COM_BIGALLOC) != 0;
    if (bigalloc) {
        if (sb.s_log_cluster_size < sb.s_log_block_size || sb.s_log_cluster_size - sb.s_log_block_size > 16)
            return EXT4_ERR_INVAL;
        const uint64_t ratio = 1ull << (sb.s_log_cluster_size - sb.s_log_block_size);
        if (sb.s_first_data_block != (bs == 1024 && ratio == 1 ? 1u : 0u)) return EXT4_ERR_INVAL;
        if (sb.s_clusters_per_group < 8 || sb.s_clusters_per_group > 8 * bs ||
            static_cast<uint64_t>(sb.s_clusters_per_group) * ratio != sb.s_blocks_per_group)
            return EXT4_ERR_INVAL;
    } else {
        if (sb.s_first_data_block != (bs == 1024 ? 1u : 0u)) return EXT4_ERR_INVAL;
        if (sb.s_log_cluster_size != sb.s_log_block_size || sb.s_clusters_per_group != sb.s_blocks_per_group)
            return note_refusal("clusters without bigalloc");
        if (sb.s_blocks_per_group < 8 || sb.s_blocks_per_group > 8 * bs) return EXT4_ERR_INVAL;
    }
    if ((sb.s_feature_incompat & EXT4_FINCOM_RECOVER) && !(sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL))
        return EXT4_ERR_INVAL;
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
    if (EXT4_SUPERBLOCK_OFFSET / bs + 1 + gdt_blocks(sb, groups, ds, bs) > blocks) return EXT4_ERR_INVAL;
    if (blocks > fs->bdev->lg_bcnt) return EXT4_ERR_INVAL; // the device is shorter than the file system

    fs->block_size = bs;
    fs->inode_size = isz;
    fs->desc_size = ds;
    fs->block_group_count = groups;
    fs->inode_table_blocks =
        static_cast<uint32_t>((static_cast<uint64_t>(sb.s_inodes_per_group) * isz + bs - 1) / bs);
    fs->csum_seed = fs_csum_seed_of(&sb);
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
    const uint32_t per_block = fs->block_size / fs->desc_size;
    const uint32_t meta_group = bgid / per_block;
    *off = (bgid % per_block) * fs->desc_size;
    if (has_meta_bg(fs->sb) && meta_group >= fs->sb.s_first_meta_bg) {
        // Each meta group's descriptors sit in the first block of its first group,
        // after the superblock copy if that group has one.
        const uint32_t first = meta_group * per_block;
        return fs_group_first(fs, first) + (ext4_sb_is_super_in_bg(&fs->sb, first) ? 1 : 0);
    }
    // The table follows the block that holds the primary superblock (with bigalloc
    // and 1 KiB blocks that is block 1 although group 0 starts at block 0).
    return EXT4_SUPERBLOCK_OFFSET / fs->block_size + 1 + meta_group;
}

void set_bit(uint8_t* bm, uint32_t i) { bm[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

uint32_t count_zero_bits(const uint8_t* bm, uint32_t n)
{
    uint32_t z = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!(bm[i / 8] & (1u << (i % 8)))) ++z;
    return z;
}

void adjust_sb_free_blocks(ext4_fs* fs, int64_t delta)
{
    uint64_t cur = ext4_sb_get_free_blocks_cnt(&fs->sb);
    int64_t v = static_cast<int64_t>(cur) + delta;
    ext4_sb_set_free_blocks_cnt(&fs->sb, v < 0 ? 0 : static_cast<uint64_t>(v));
}

// The block bitmap of a group that was never initialised: its superblock and
// descriptor copies and every bitmap and inode table that lies in it (with flex_bg
// those of other groups too) in use, the rest free, positions past the group's end set.
int fill_block_bitmap(ext4_fs* fs, uint32_t bgid, const ext4_bgroup& bg, uint8_t* data)
{
    const uint32_t bs = fs->block_size;
    const uint64_t first = fs_group_first(fs, bgid);
    const uint32_t n = ext4_blocks_in_group_cnt(&fs->sb, bgid);
    std::memset(data, 0, bs);
    const uint32_t own = fs_group_super_blocks(fs, bgid);
    for (uint64_t i = 0; i < own && i < n; ++i) set_bit(data, static_cast<uint32_t>(i));
    auto mark = [&](uint64_t blk, uint64_t cnt) {
        for (uint64_t k = 0; k < cnt; ++k)
            if (blk + k >= first && blk + k < first + n) set_bit(data, static_cast<uint32_t>(blk + k - first));
    };
    auto mark_group = [&](const ext4_bgroup& d) {
        mark(d.block_bitmap, 1);
        mark(d.inode_bitmap, 1);
        mark(d.inode_table, fs->inode_table_blocks);
    };
    if (fs->sb.s_feature_incompat & EXT4_FINCOM_FLEX_BG) {
        for (uint32_t g = 0; g < fs->block_group_count; ++g) {
            ext4_bgroup d{};
            int rc = g == bgid ? EOK : fs_read_desc(fs, g, &d);
            if (rc != EOK) return rc;
            mark_group(g == bgid ? bg : d);
        }
    } else {
        mark_group(bg);
    }
    for (uint32_t i = n; i < bs * 8; ++i) set_bit(data, i);
    return EOK;
}

// Builds the block bitmap of an uninitialised group in the cache, with exact counts.
int build_block_bitmap(ext4_fs* fs, uint32_t bgid, ext4_bgroup* bg, ext4_block* out)
{
    ext4_block b{};
    int rc = ext4_block_get_noread(fs->bdev, &b, bg->block_bitmap);
    if (rc != EOK) return rc;
    rc = fill_block_bitmap(fs, bgid, *bg, b.data);
    if (rc != EOK) {
        (void)ext4_block_set(fs->bdev, &b);
        return rc;
    }
    uint32_t free = count_zero_bits(b.data, ext4_blocks_in_group_cnt(&fs->sb, bgid));
    ext4_bcache_set_dirty(b.buf);
    bg_set_block_bitmap_csum(fs, bg, b.data);
    adjust_sb_free_blocks(fs, static_cast<int64_t>(free) - static_cast<int64_t>(bg->free_blocks_count));
    bg->free_blocks_count = free;
    bg->flags &= static_cast<uint16_t>(~EXT4_BLOCK_GROUP_BLOCK_UNINIT);
    if (out) {
        *out = b;
        return EOK;
    }
    return ext4_block_set(fs->bdev, &b);
}

// Builds the inode bitmap of an uninitialised group: every inode free. Where group
// checksums make the flags valid, the never-used tail of the table stays as it is
// (bg_itable_unused says how far); otherwise the table is zeroed.
int build_inode_bitmap(ext4_fs* fs, ext4_bgroup* bg, ext4_block* out)
{
    const uint32_t bs = fs->block_size;
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    ext4_block b{};
    int rc = ext4_block_get_noread(fs->bdev, &b, bg->inode_bitmap);
    if (rc != EOK) return rc;
    std::memset(b.data, 0, bs);
    for (uint32_t i = ipg; i < bs * 8; ++i) set_bit(b.data, i);
    ext4_bcache_set_dirty(b.buf);
    bg_set_inode_bitmap_csum(fs, bg, b.data);
    if (out) {
        *out = b;
    } else {
        rc = ext4_block_set(fs->bdev, &b);
        if (rc != EOK) return rc;
    }
    if (fs_has_group_csum(fs)) {
        bg->itable_unused = ipg;
    } else {
        // Zero the table in large runs straight to the device.
        static constexpr uint32_t kChunk = 256 * 1024;
        uint32_t per = std::max<uint32_t>(1, kChunk / bs);
        Bytes zeros(static_cast<size_t>(per) * bs, 0);
        for (uint32_t done = 0; done < fs->inode_table_blocks;) {
            uint32_t n = std::min(per, fs->inode_table_blocks - done);
            rc = ext4_blocks_set_direct(fs->bdev, zeros.data(), bg->inode_table + done, n);
            if (rc != EOK) {
                if (out) (void)ext4_block_set(fs->bdev, out);
                return rc;
            }
            done += n;
        }
        bg->flags |= EXT4_BLOCK_GROUP_ITABLE_ZEROED;
    }
    int64_t delta = static_cast<int64_t>(ipg) - static_cast<int64_t>(bg->free_inodes_count);
    int64_t v = static_cast<int64_t>(fs->sb.s_free_inodes_count) + delta;
    fs->sb.s_free_inodes_count = v < 0 ? 0 : static_cast<uint32_t>(v);
    bg->free_inodes_count = ipg;
    bg->used_dirs_count = 0;
    bg->flags &= static_cast<uint16_t>(~EXT4_BLOCK_GROUP_INODE_UNINIT);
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
    const bool csum_ok = !fs_has_group_csum(fs) || desc_csum(fs, bgid, b.data + off) == bg->checksum;
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    if (!csum_ok) return EXT4_ERR_IO;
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
    if (fs_has_group_csum(fs)) le::Put16(b.data + off + 0x1E, desc_csum(fs, bgid, b.data + off));
    ext4_bcache_set_dirty(b.buf);
    return ext4_block_set(fs->bdev, &b);
}

uint16_t fs_in_use_state(const ext4_fs* fs)
{
    const ext4_journal_hooks* j = fs->bdev ? fs->bdev->journal : nullptr;
    if (j && j->sb_write) return fs->state_at_init;
    return static_cast<uint16_t>(fs->state_at_init & ~EXT4_SUPERBLOCK_STATE_VALID_FS);
}

uint64_t fs_group_first(const ext4_fs* fs, uint32_t bgid)
{
    return fs->sb.s_first_data_block + static_cast<uint64_t>(bgid) * fs->sb.s_blocks_per_group;
}

uint32_t fs_group_super_blocks(const ext4_fs* fs, uint32_t bgid)
{
    if (!ext4_sb_is_super_in_bg(&fs->sb, bgid)) return 0;
    return static_cast<uint32_t>(1 + gdt_blocks(fs->sb, fs->block_group_count, fs->desc_size, fs->block_size) +
                                 fs->sb.s_reserved_gdt_blocks);
}

int fs_load_block_bitmap(ext4_block_group_ref* gref, ext4_block* b)
{
    ext4_fs* fs = gref->fs;
    if (gref->bg.flags & EXT4_BLOCK_GROUP_BLOCK_UNINIT) {
        gref->dirty = true;
        return build_block_bitmap(fs, gref->index, &gref->bg, b);
    }
    int rc = ext4_block_get(fs->bdev, b, gref->bg.block_bitmap);
    if (rc != EOK) return rc;
    if (!bg_block_bitmap_ok(fs, &gref->bg, b->data)) {
        (void)ext4_block_set(fs->bdev, b);
        return EXT4_ERR_IO;
    }
    return EOK;
}

int fs_load_inode_bitmap(ext4_block_group_ref* gref, ext4_block* b)
{
    ext4_fs* fs = gref->fs;
    if (gref->bg.flags & EXT4_BLOCK_GROUP_INODE_UNINIT) {
        gref->dirty = true;
        return build_inode_bitmap(fs, &gref->bg, b);
    }
    int rc = ext4_block_get(fs->bdev, b, gref->bg.inode_bitmap);
    if (rc != EOK) return rc;
    if (!bg_inode_bitmap_ok(fs, &gref->bg, b->data)) {
        (void)ext4_block_set(fs->bdev, b);
        return EXT4_ERR_IO;
    }
    return EOK;
}

// The one place where the superblock goes to the device.
int fs_write_sb_state(ext4_fs* fs, uint16_t state)
{
    uint8_t raw[EXT4_SUPERBLOCK_SIZE];
    ext4_sb_encode(&fs->sb, raw);
    le::Put16(raw + 0x3A, state);
    sb_seal(raw);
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
    if (bs == 0 || bs % bdev->bdif->ph_bsize != 0) return note_refusal("block size of %u bytes on this device", bs);
    if (bdev->bc && bdev->bc->bufs && bdev->bc->itemsize != bs) return EXT4_ERR_INVAL;
    if (bdev->lg_bsize != bs) {
        if (bdev->bc) {
            rc = ext4_block_cache_flush(bdev);
            if (rc != EOK) return rc;
        }
        ext4_block_set_lb_size(bdev, bs);
    }
    rc = validate_sb(fs, raw, read_only);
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
    fs->sb.s_state = fs->full_check_due ? fs->state_at_init
                                        : static_cast<uint16_t>(fs->state_at_init | EXT4_SUPERBLOCK_STATE_VALID_FS);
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
    // Without group checksums the flags mean nothing to other readers: a group the
    // kit's own creator left uninitialised is built as soon as it is taken. With them
    // a bitmap is built when it is first needed (fs_load_*_bitmap).
    if (fs_writable(fs) && !fs_has_group_csum(fs)) {
        if (ref->bg.flags & EXT4_BLOCK_GROUP_BLOCK_UNINIT) {
            rc = build_block_bitmap(fs, bgid, &ref->bg, nullptr);
            if (rc != EOK) return rc;
            ref->dirty = true;
        }
        if (ref->bg.flags & EXT4_BLOCK_GROUP_INODE_UNINIT) {
            rc = build_inode_bitmap(fs, &ref->bg, nullptr);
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
