// The default ext4 set's layout: extents, flex_bg,
// 64bit, metadata_csum, huge_file, dir_nlink, extra_isize, a journal. The geometry and
// the placement of every group's metadata are computed here; the superblock and the
// descriptors are written through the kit's encoders; then the file system is opened
// like any other, and the reserved inodes, the root directory with lost+found and the
// journal are made with the kit's own allocation.
//
// Write order: the descriptor table is zeroed, the primary superblock written, the
// file system opened; descriptors (every group uninitialised), group 0's inode table
// zeroed, the groups that hold metadata built; inodes, directories and the journal
// made; the file system closed; last the backup superblocks and descriptor copies.
// A creation that stops half way leaves no valid backup to mislead a check.
#include "csum.h"
#include "extent.h"
#include "internal.h"
#include "protocol/le.h"
#include "mkfs.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace ext4kit;

namespace {

constexpr uint32_t kFlexLog = 4; // 16 groups per flex group
constexpr uint32_t kDescSize = 64;
constexpr uint32_t kLostAndFound = 11;
constexpr uint32_t kFirstIno = 11;
constexpr uint32_t kFeatureCompat = EXT4_FCOM_HAS_JOURNAL | EXT4_FCOM_EXT_ATTR | EXT4_FCOM_DIR_INDEX;
constexpr uint32_t kFeatureIncompat = EXT4_FINCOM_FILETYPE | EXT4_FINCOM_EXTENTS | EXT4_FINCOM_64BIT | EXT4_FINCOM_FLEX_BG;
constexpr uint32_t kFeatureRoCompat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE | EXT4_FRO_COM_HUGE_FILE |
                                      EXT4_FRO_COM_DIR_NLINK | EXT4_FRO_COM_EXTRA_ISIZE | EXT4_FRO_COM_METADATA_CSUM;

struct Geometry {
    uint32_t bs = 0, fdb = 0, bpg = 0, ipg = 0, isz = 0, itb = 0, groups = 0, gdt = 0;
    uint64_t blocks = 0;
    std::vector<uint64_t> block_bitmap, inode_bitmap, inode_table;
    std::vector<uint32_t> meta_in_group;   // metadata blocks that lie in each group
    std::vector<bool> holds_foreign_meta;  // a group holds another group's metadata

    uint64_t first(uint32_t g) const { return fdb + static_cast<uint64_t>(g) * bpg; }
    uint64_t size(uint32_t g) const { return std::min<uint64_t>(bpg, blocks - first(g)); }
    uint32_t group_of(uint64_t b) const { return static_cast<uint32_t>((b - fdb) / bpg); }
    bool super_in(uint32_t g) const { return ext4_sb_sparse(g); }
    uint32_t super_blocks(uint32_t g) const { return super_in(g) ? 1 + gdt : 0; }
};

// Marks used blocks while the metadata is placed.
struct Placement {
    const Geometry& geo;
    std::vector<uint8_t> used;
    explicit Placement(const Geometry& g) : geo(g), used((g.blocks + 7) / 8, 0) {}
    bool is_used(uint64_t b) const { return (used[b / 8] >> (b % 8)) & 1u; }
    void mark(uint64_t b) { used[b / 8] |= static_cast<uint8_t>(1u << (b % 8)); }
    // First run of `n` free blocks at or after `from`; 0 when there is none.
    uint64_t take(uint64_t from, uint32_t n)
    {
        for (uint64_t b = from; b + n <= geo.blocks;) {
            uint32_t k = 0;
            while (k < n && !is_used(b + k)) ++k;
            if (k == n) {
                for (uint32_t i = 0; i < n; ++i) mark(b + i);
                return b;
            }
            b += k + 1;
        }
        return 0;
    }
};

int compute(const ext4_mkfs_info* info, uint64_t blocks, Geometry* geo)
{
    Geometry& g = *geo;
    g.bs = info->block_size;
    g.isz = info->inode_size;
    g.fdb = g.bs == 1024 ? 1 : 0;
    g.bpg = 8 * g.bs;
    g.blocks = blocks;
    if (blocks <= g.fdb + 64) return EXT4_ERR_INVAL;
    g.groups = static_cast<uint32_t>((blocks - g.fdb + g.bpg - 1) / g.bpg);
    g.gdt = (g.groups * kDescSize + g.bs - 1) / g.bs;
    // A last group too short for a little data beside its superblock copy is dropped.
    const uint64_t rest = blocks - g.first(g.groups - 1);
    if (g.groups > 1 && rest < g.super_blocks(g.groups - 1) + 64) {
        g.groups--;
        g.blocks -= rest;
        g.gdt = (g.groups * kDescSize + g.bs - 1) / g.bs;
    }
    const uint64_t inodes = info->inode_count ? info->inode_count : g.blocks * g.bs / info->inode_ratio;
    const uint32_t step = std::max<uint32_t>(8, g.bs / g.isz);
    uint64_t ipg = (inodes + g.groups - 1) / g.groups;
    ipg = std::max<uint64_t>(ipg, 16);
    ipg = (ipg + step - 1) / step * step;
    ipg = std::min<uint64_t>(ipg, 8ull * g.bs / step * step);
    if (ipg * g.groups > 0xFFFFFFFFull || ipg * g.groups < kFirstIno + 1) return EXT4_ERR_INVAL;
    g.ipg = static_cast<uint32_t>(ipg);
    g.itb = static_cast<uint32_t>((ipg * g.isz + g.bs - 1) / g.bs);

    Placement p(g);
    for (uint64_t b = 0; b < g.fdb; ++b) p.mark(b);
    for (uint32_t grp = 0; grp < g.groups; ++grp)
        for (uint32_t i = 0; i < g.super_blocks(grp); ++i) p.mark(g.first(grp) + i);
    g.block_bitmap.assign(g.groups, 0);
    g.inode_bitmap.assign(g.groups, 0);
    g.inode_table.assign(g.groups, 0);
    const uint32_t flex = 1u << kFlexLog;
    for (uint32_t f0 = 0; f0 < g.groups; f0 += flex) {
        const uint32_t f1 = std::min(g.groups, f0 + flex);
        uint64_t cursor = g.first(f0);
        for (uint32_t grp = f0; grp < f1; ++grp) cursor = (g.block_bitmap[grp] = p.take(cursor, 1)) + 1;
        for (uint32_t grp = f0; grp < f1; ++grp) cursor = (g.inode_bitmap[grp] = p.take(cursor, 1)) + 1;
        for (uint32_t grp = f0; grp < f1; ++grp) cursor = (g.inode_table[grp] = p.take(cursor, g.itb)) + g.itb;
        for (uint32_t grp = f0; grp < f1; ++grp)
            if (!g.block_bitmap[grp] || !g.inode_bitmap[grp] || !g.inode_table[grp]) return EXT4_ERR_INVAL;
    }
    g.meta_in_group.assign(g.groups, 0);
    g.holds_foreign_meta.assign(g.groups, false);
    for (uint32_t grp = 0; grp < g.groups; ++grp) g.meta_in_group[grp] = g.super_blocks(grp);
    auto count = [&](uint32_t owner, uint64_t b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t in = g.group_of(b + i);
            g.meta_in_group[in]++;
            if (in != owner) g.holds_foreign_meta[in] = true;
        }
    };
    for (uint32_t grp = 0; grp < g.groups; ++grp) {
        count(grp, g.block_bitmap[grp], 1);
        count(grp, g.inode_bitmap[grp], 1);
        count(grp, g.inode_table[grp], g.itb);
    }
    // Group 0 must keep room for the root directory, lost+found and more.
    if (g.meta_in_group[0] + 16 > g.size(0)) return EXT4_ERR_INVAL;
    return EOK;
}

void fill_superblock(const ext4_mkfs_info* info, const Geometry& g, uint32_t journal_blocks, ext4_sblock* sb)
{
    *sb = ext4_sblock{};
    uint64_t free_blocks = 0;
    for (uint32_t grp = 0; grp < g.groups; ++grp) free_blocks += g.size(grp) - g.meta_in_group[grp];
    sb->s_inodes_count = g.ipg * g.groups;
    sb->s_blocks_count_lo = static_cast<uint32_t>(g.blocks);
    sb->s_blocks_count_hi = static_cast<uint32_t>(g.blocks >> 32);
    ext4_sb_set_free_blocks_cnt(sb, free_blocks);
    sb->s_free_inodes_count = g.ipg * g.groups;
    sb->s_first_data_block = g.fdb;
    sb->s_log_block_size = mkfs_log2(g.bs / 1024);
    sb->s_log_cluster_size = sb->s_log_block_size;
    sb->s_blocks_per_group = g.bpg;
    sb->s_clusters_per_group = g.bpg;
    sb->s_inodes_per_group = g.ipg;
    sb->s_max_mnt_count = 0xFFFF;
    sb->s_magic = EXT4_SUPERBLOCK_MAGIC;
    sb->s_state = EXT4_SUPERBLOCK_STATE_VALID_FS;
    sb->s_errors = 1; // continue
    sb->s_rev_level = 1;
    sb->s_first_ino = kFirstIno;
    sb->s_inode_size = static_cast<uint16_t>(g.isz);
    sb->s_feature_compat = journal_blocks ? kFeatureCompat : kFeatureCompat & ~EXT4_FCOM_HAS_JOURNAL;
    sb->s_feature_incompat = kFeatureIncompat;
    sb->s_feature_ro_compat = kFeatureRoCompat;
    std::memcpy(sb->s_uuid, info->uuid, 16);
    std::memcpy(sb->s_volume_name, info->label, strnlen(info->label, 16));
    sb->s_journal_inum = journal_blocks ? EXT4_INODE_JOURNAL : 0;
    for (int i = 0; i < 4; ++i) sb->s_hash_seed[i] = le::Get32(info->hash_seed + 4 * i);
    sb->s_def_hash_version = EXT2_HTREE_HALF_MD4;
    sb->s_jnl_backup_type = journal_blocks ? 1 : 0;
    sb->s_desc_size = kDescSize;
    sb->s_default_mount_opts = 0x0C; // user_xattr, acl
    const uint16_t extra = static_cast<uint16_t>(std::min<uint32_t>(32, g.isz - 128));
    sb->s_min_extra_isize = extra;
    sb->s_want_extra_isize = extra;
    sb->s_flags = EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH;
    sb->s_log_groups_per_flex = kFlexLog;
    sb->s_checksum_type = 1;
}

int write_zeros(ext4_blockdev* bdev, uint64_t first, uint64_t count, uint32_t bs)
{
    const uint32_t per = std::max<uint32_t>(1, (256u << 10) / bs);
    Bytes zeros(static_cast<size_t>(per) * bs, 0);
    while (count > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, per));
        int rc = ext4_blocks_set_direct(bdev, zeros.data(), first, n);
        if (rc != EOK) return rc;
        first += n;
        count -= n;
    }
    return EOK;
}

// Inodes 1 to 11: the reserved ones stay empty, 2 and 11 become directories (with the
// clock's time from their allocation).
int reserve_inodes(ext4_fs* fs)
{
    for (uint32_t k = 1; k <= kLostAndFound; ++k) {
        const bool dir = k == EXT4_INODE_ROOT_INDEX || k == kLostAndFound;
        ext4_inode_ref ref{};
        int rc = ext4_fs_alloc_inode(fs, &ref, dir ? EXT4_DE_DIR : EXT4_DE_REG_FILE);
        if (rc != EOK) return rc;
        const bool expected = ref.index == k;
        if (!dir) {
            ref.inode.mode = 0;
            ref.inode.flags = 0;
            std::memset(ref.inode.blocks_map, 0, sizeof ref.inode.blocks_map);
            // An inode that holds nothing has no times, as mke2fs leaves it.
            ext4_inode_stamp(&ref.inode, EXT4_STAMP_ALL, {0, 0});
        }
        rc = ext4_fs_put_inode_ref(&ref);
        if (rc != EOK) return rc;
        if (!expected) return EXT4_ERR_IO;
    }
    return EOK;
}

int make_directories(ext4_fs* fs)
{
    ext4_inode_ref root{}, lf{};
    int rc = ext4_fs_get_inode_ref(fs, EXT4_INODE_ROOT_INDEX, &root);
    if (rc != EOK) return rc;
    rc = ext4_fs_get_inode_ref(fs, kLostAndFound, &lf);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&root);
        return rc;
    }
    root.inode.mode = 0x41ED; // 040755
    lf.inode.mode = 0x41C0;   // 040700
    rc = ext4_dir_dx_init(&root, &root);
    if (rc == EOK) rc = ext4_dir_dx_init(&lf, &root);
    if (rc == EOK) rc = ext4_dir_add_entry(&root, "lost+found", 10, &lf);
    root.inode.links_count = 3;
    lf.inode.links_count = 2;
    root.dirty = lf.dirty = true;
    int rc2 = ext4_fs_put_inode_ref(&lf);
    int rc3 = ext4_fs_put_inode_ref(&root);
    if (rc != EOK) return rc;
    return rc2 != EOK ? rc2 : rc3;
}

// The journal: one file of contiguous runs near the middle of the file system, zeroed,
// with an empty log's superblock in its first block.
int make_journal(ext4_fs* fs, const Geometry& g, uint32_t jblocks, const uint8_t* uuid)
{
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, EXT4_INODE_JOURNAL, &ref);
    if (rc != EOK) return rc;
    ref.inode.mode = 0x8180; // 0100600
    ref.inode.links_count = 1;
    ext4_inode_stamp(&ref.inode, EXT4_STAMP_ALL, ext4_clock_now());
    inode_init_extents(&ref.inode);
    ref.dirty = true;
    uint64_t goal = g.first(g.groups / 2);
    for (uint32_t done = 0; done < jblocks && rc == EOK;) {
        uint64_t start = 0;
        uint32_t got = 0;
        rc = balloc_alloc_run(fs, goal, std::min(jblocks - done, kMaxExtentLen), false, &start, &got);
        if (rc == EOK) rc = write_zeros(fs->bdev, start, got, g.bs);
        if (rc == EOK) rc = extent_insert(&ref, done, got, start, false);
        if (rc != EOK) break;
        inode_add_blocks(&ref, got);
        if (done == 0) {
            Bytes sb(g.bs, 0);
            ext4_journal_sb_make(sb.data(), g.bs, jblocks, uuid);
            rc = ext4_blocks_set_direct(fs->bdev, sb.data(), start, 1);
        }
        done += got;
        goal = start + got;
    }
    ref.inode.size = static_cast<uint64_t>(jblocks) * g.bs;
    // A copy of the journal inode's map, for when inode 8 is damaged.
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) fs->sb.s_jnl_blocks[i] = ref.inode.blocks_map[i];
    fs->sb.s_jnl_blocks[15] = static_cast<uint32_t>(ref.inode.size >> 32);
    fs->sb.s_jnl_blocks[16] = static_cast<uint32_t>(ref.inode.size);
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

int build(ext4_blockdev* bdev, const ext4_mkfs_info* info, const Geometry& g, uint32_t jblocks)
{
    ext4_sblock sb{};
    fill_superblock(info, g, jblocks, &sb);
    int rc = write_zeros(bdev, EXT4_SUPERBLOCK_OFFSET / g.bs + 1, g.gdt, g.bs);
    uint8_t raw[EXT4_SUPERBLOCK_SIZE];
    ext4_sb_encode(&sb, raw);
    sb_seal(raw);
    if (rc == EOK) rc = ext4_block_writebytes(bdev, EXT4_SUPERBLOCK_OFFSET, raw, sizeof raw);
    if (rc != EOK) return rc;

    ext4_fs fs{};
    rc = ext4_fs_init(&fs, bdev, false);
    if (rc != EOK) return rc;
    for (uint32_t grp = 0; grp < g.groups && rc == EOK; ++grp) {
        ext4_bgroup bg{};
        bg.block_bitmap = g.block_bitmap[grp];
        bg.inode_bitmap = g.inode_bitmap[grp];
        bg.inode_table = g.inode_table[grp];
        bg.free_blocks_count = static_cast<uint32_t>(g.size(grp) - g.meta_in_group[grp]);
        bg.free_inodes_count = g.ipg;
        bg.flags = EXT4_BLOCK_GROUP_INODE_UNINIT | EXT4_BLOCK_GROUP_BLOCK_UNINIT;
        bg.itable_unused = g.ipg;
        // The reserved inodes are read by every check: group 0's table is zeroed; the
        // others are read only as far as inodes are used, each zeroed when taken.
        if (grp == 0) {
            rc = write_zeros(bdev, g.inode_table[0], g.itb, g.bs);
            bg.flags |= EXT4_BLOCK_GROUP_ITABLE_ZEROED;
        }
        if (rc == EOK) rc = fs_write_desc(&fs, grp, &bg);
    }
    // Bitmaps of groups that hold other groups' metadata, and of the last group (its
    // padding), are built now; the rest stay uninitialised until used.
    for (uint32_t grp = 0; grp < g.groups && rc == EOK; ++grp) {
        if (!g.holds_foreign_meta[grp] && grp + 1 != g.groups) continue;
        ext4_block_group_ref ref{};
        rc = ext4_fs_get_block_group_ref(&fs, grp, &ref);
        if (rc != EOK) break;
        ext4_block b{};
        rc = fs_load_block_bitmap(&ref, &b);
        if (b.buf) {
            int rc2 = ext4_block_set(bdev, &b);
            if (rc == EOK) rc = rc2;
        }
        int rc3 = ext4_fs_put_block_group_ref(&ref);
        if (rc == EOK) rc = rc3;
    }
    if (rc == EOK) rc = reserve_inodes(&fs);
    if (rc == EOK) rc = make_directories(&fs);
    if (rc == EOK && jblocks) rc = make_journal(&fs, g, jblocks, info->uuid);
    int rc2 = ext4_fs_fini(&fs);
    if (rc == EOK) rc = rc2;
    rc2 = ext4_block_cache_flush(bdev);
    if (rc == EOK) rc = rc2;
    if (rc != EOK) return rc;

    // Backup copies of the superblock and the descriptor table as they stand now.
    Bytes gdt(static_cast<size_t>(g.gdt) * g.bs);
    rc = ext4_blocks_get_direct(bdev, gdt.data(), EXT4_SUPERBLOCK_OFFSET / g.bs + 1, g.gdt);
    for (uint32_t grp = 1; grp < g.groups && rc == EOK; ++grp) {
        if (!g.super_in(grp)) continue;
        ext4_sblock copy = fs.sb;
        copy.s_block_group_nr = static_cast<uint16_t>(grp);
        ext4_sb_encode(&copy, raw);
        sb_seal(raw);
        Bytes blk(g.bs, 0);
        // In a 1 KiB block the copy is the whole block; in larger ones it starts it.
        std::memcpy(blk.data(), raw, sizeof raw);
        rc = ext4_blocks_set_direct(bdev, blk.data(), g.first(grp), 1);
        if (rc == EOK) rc = ext4_blocks_set_direct(bdev, gdt.data(), g.first(grp) + 1, g.gdt);
    }
    return rc;
}

} // namespace

int ext4kit::flex_mkfs(ext4_blockdev* bdev, ext4_mkfs_info* info)
{
    if (info->desc_size != 0 && info->desc_size != kDescSize) return EXT4_ERR_INVAL;
    if (info->blocks_per_group != 0 && info->blocks_per_group != 8 * info->block_size) return EXT4_ERR_INVAL;
    uint64_t blocks = bdev->lg_bcnt;
    if (info->length) blocks = std::min<uint64_t>(blocks, info->length / info->block_size);
    Geometry g;
    int rc = blocks > 0xFFFFFFFFull ? note_refusal("more than 2^32 blocks") : compute(info, blocks, &g);
    uint32_t jblocks = 0;
    if (rc == EOK && !info->no_journal) {
        jblocks = info->journal_blocks ? info->journal_blocks : mkfs_default_journal_blocks(g.blocks);
        if (jblocks < 1024 || jblocks > g.blocks / 2) rc = EXT4_ERR_INVAL;
    }
    if (rc != EOK) return rc;
    info->feature_compat = jblocks ? kFeatureCompat : kFeatureCompat & ~EXT4_FCOM_HAS_JOURNAL;
    info->feature_incompat = kFeatureIncompat;
    info->feature_ro_compat = kFeatureRoCompat;
    info->blocks_per_group = g.bpg;
    info->inode_count = g.ipg * g.groups;
    info->desc_size = static_cast<uint16_t>(kDescSize);
    info->blocks_count = g.blocks;
    info->first_data_block = g.fdb;
    info->group_count = g.groups;
    info->inodes_per_group = g.ipg;
    info->inode_table_blocks = g.itb;
    info->desc_blocks = g.gdt;
    ext4_bcache cache{};
    rc = ext4_bcache_init_dynamic(&cache, 8, info->block_size);
    if (rc == EOK) {
        rc = ext4_block_bind_bcache(bdev, &cache);
        if (rc == EOK) rc = ext4_block_cache_write_back(bdev, 1);
        if (rc == EOK) rc = build(bdev, info, g, jblocks);
        int rc2 = ext4_block_cache_write_back(bdev, 0);
        if (rc == EOK) rc = rc2;
        rc2 = ext4_block_dev_flush(bdev);
        if (rc == EOK) rc = rc2;
        ext4_bcache_fini_dynamic(&cache);
        bdev->bc = nullptr;
    }
    if (rc == EOK) {
        info->length = g.blocks * g.bs;
        info->journal_blocks = jblocks;
    }
    return rc;
}
