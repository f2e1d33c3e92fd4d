// Block and inode allocation with exact group and superblock counters.
#include "internal.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

bool test_bit(const uint8_t* bm, uint32_t i) { return (bm[i / 8] >> (i % 8)) & 1u; }
void set_bit(uint8_t* bm, uint32_t i) { bm[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
void clear_bit(uint8_t* bm, uint32_t i) { bm[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); }

// First clear bit in [from, to), or `to`.
uint32_t find_zero(const uint8_t* bm, uint32_t from, uint32_t to)
{
    uint32_t i = from;
    while (i < to) {
        if (i % 8 == 0 && i + 8 <= to && bm[i / 8] == 0xFF) {
            i += 8;
            continue;
        }
        if (!test_bit(bm, i)) return i;
        ++i;
    }
    return to;
}

uint64_t group_first(const ext4_fs* fs, uint32_t g)
{
    return fs->sb.s_first_data_block + static_cast<uint64_t>(g) * fs->sb.s_blocks_per_group;
}

// Blocks that belong to a group's own metadata are never handed out or freed, even
// when a damaged bitmap says otherwise.
bool is_group_meta(const ext4_fs* fs, uint32_t g, const ext4_bgroup& bg, uint64_t blk)
{
    if (blk == bg.block_bitmap || blk == bg.inode_bitmap) return true;
    if (blk >= bg.inode_table && blk < bg.inode_table + fs->inode_table_blocks) return true;
    if (ext4_sb_is_super_in_bg(&fs->sb, g)) {
        uint64_t first = group_first(fs, g);
        uint64_t gdt = (static_cast<uint64_t>(fs->block_group_count) * fs->desc_size + fs->block_size - 1) /
                       fs->block_size;
        if (blk >= first && blk < first + 1 + gdt + fs->sb.s_reserved_gdt_blocks) return true;
    }
    return blk == 0 || blk < fs->sb.s_first_data_block;
}

// Where file data may go from `blk` on: past the blocks that uncommitted work freed.
uint64_t data_may_use_from(const ext4_fs* fs, uint64_t blk)
{
    const ext4_journal_hooks* j = fs->bdev->journal;
    return j && j->freed_until ? j->freed_until(j->ctx, fs->bdev, blk) : blk;
}

bool inode_held(const ext4_fs* fs, uint32_t ino)
{
    const ext4_journal_hooks* j = fs->bdev->journal;
    return j && j->inode_held && j->inode_held(j->ctx, fs->bdev, ino);
}

uint16_t mode_for_type(int filetype)
{
    switch (filetype) {
    case EXT4_DE_REG_FILE: return EXT4_NEW_FILE_MODE;
    case EXT4_DE_DIR: return EXT4_NEW_DIR_MODE;
    case EXT4_DE_CHRDEV: return EXT4_INODE_MODE_CHARDEV | 0x1B6;
    case EXT4_DE_BLKDEV: return EXT4_INODE_MODE_BLOCKDEV | 0x1B6;
    case EXT4_DE_FIFO: return EXT4_INODE_MODE_FIFO | 0x1B6;
    case EXT4_DE_SOCK: return EXT4_INODE_MODE_SOCKET | 0x1B6;
    case EXT4_DE_SYMLINK: return EXT4_INODE_MODE_SOFTLINK | 0x1FF;
    default: return 0;
    }
}

} // namespace

namespace ext4kit {

uint64_t fs_inode_goal(const ext4_fs* fs, uint32_t ino)
{
    if (ino == 0 || fs->sb.s_inodes_per_group == 0) return fs->sb.s_first_data_block;
    uint32_t g = (ino - 1) / fs->sb.s_inodes_per_group;
    if (g >= fs->block_group_count) g = 0;
    return group_first(fs, g);
}

} // namespace ext4kit

namespace {

// The lowest free inode at or above `min_index`; with `skip_held`, none that uncommitted
// work freed (`*skipped` tells whether there was one).
int alloc_inode(ext4_fs* fs, ext4_inode_ref* ref, int filetype, uint32_t min_index, bool skip_held, bool* skipped)
{
    uint16_t mode = mode_for_type(filetype);
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    int rc = EOK;
    for (uint32_t g = (min_index - 1) / ipg; g < fs->block_group_count; ++g) {
        ext4_bgroup quick{};
        rc = fs_read_desc(fs, g, &quick);
        if (rc != EOK) return rc;
        if (quick.free_inodes_count == 0 && !(quick.flags & EXT4_BLOCK_GROUP_INODE_UNINIT)) continue;
        ext4_block_group_ref gref{};
        rc = ext4_fs_get_block_group_ref(fs, g, &gref);
        if (rc != EOK) return rc;
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, gref.bg.inode_bitmap);
        if (rc != EOK) {
            (void)ext4_fs_put_block_group_ref(&gref);
            return rc;
        }
        uint32_t from = (g == (min_index - 1) / ipg) ? (min_index - 1) % ipg : 0;
        uint32_t i = find_zero(b.data, from, ipg);
        while (skip_held && i < ipg && inode_held(fs, g * ipg + i + 1)) {
            *skipped = true;
            i = find_zero(b.data, i + 1, ipg);
        }
        if (i >= ipg) {
            rc = ext4_block_set(fs->bdev, &b);
            int rc2 = ext4_fs_put_block_group_ref(&gref);
            if (rc != EOK) return rc;
            if (rc2 != EOK) return rc2;
            continue;
        }
        set_bit(b.data, i);
        ext4_bcache_set_dirty(b.buf);
        rc = ext4_block_set(fs->bdev, &b);
        if (gref.bg.free_inodes_count > 0) gref.bg.free_inodes_count--;
        if (filetype == EXT4_DE_DIR) gref.bg.used_dirs_count++;
        gref.dirty = true;
        int rc2 = ext4_fs_put_block_group_ref(&gref);
        if (rc == EOK) rc = rc2;
        if (fs->sb.s_free_inodes_count > 0) fs->sb.s_free_inodes_count--;
        if (rc != EOK) return rc;
        uint32_t ino = g * ipg + i + 1;
        rc = inode_zero_record(fs, ino);
        if (rc != EOK) return rc;
        std::memset(static_cast<void*>(ref), 0, sizeof(*ref));
        ref->fs = fs;
        ref->index = ino;
        ref->inode.mode = mode;
        if (fs->inode_size > 128) {
            uint32_t want = fs->sb.s_want_extra_isize;
            if (want == 0) want = fs->sb.s_min_extra_isize;
            if (want % 4 != 0 || want > fs->inode_size - 128) want = 0;
            ref->inode.extra_isize = static_cast<uint16_t>(want);
        }
        ref->dirty = true;
        return EOK;
    }
    return EXT4_ERR_NOSPC;
}

} // namespace

namespace ext4kit {

int fs_alloc_inode_from(ext4_fs* fs, ext4_inode_ref* ref, int filetype, uint32_t min_index)
{
    if (!fs || !ref) return EXT4_ERR_INVAL;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (mode_for_type(filetype) == 0) return EXT4_ERR_INVAL;
    if (min_index == 0) min_index = 1;
    // Inodes freed by uncommitted work are taken last. Their records are journalled
    // like all metadata, so taking one is safe; waiting only keeps a number that the
    // committed state still uses from naming another file before the commit.
    bool skipped = false;
    rc = alloc_inode(fs, ref, filetype, min_index, true, &skipped);
    if (rc == EXT4_ERR_NOSPC && skipped) rc = alloc_inode(fs, ref, filetype, min_index, false, &skipped);
    return rc;
}

} // namespace ext4kit

int ext4_fs_alloc_inode(ext4_fs* fs, ext4_inode_ref* ref, int filetype)
{
    return fs_alloc_inode_from(fs, ref, filetype, 1);
}

int ext4_balloc_alloc_block(ext4_fs* fs, uint64_t goal, uint64_t* fblock)
{
    // The caller may write the block directly, as file data.
    return fs_alloc_block(fs, goal, true, fblock);
}

namespace ext4kit {

int fs_alloc_block(ext4_fs* fs, uint64_t goal, bool for_data, uint64_t* fblock)
{
    if (!fs || !fblock) return EXT4_ERR_INVAL;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    const uint64_t total = ext4_sb_get_blocks_cnt(&fs->sb);
    const uint32_t fdb = fs->sb.s_first_data_block;
    if (goal < fdb || goal >= total) goal = fs->last_alloc >= fdb && fs->last_alloc < total ? fs->last_alloc : fdb;
    const uint32_t bpg = fs->sb.s_blocks_per_group;
    const uint32_t g0 = static_cast<uint32_t>((goal - fdb) / bpg);
    const uint32_t idx0 = static_cast<uint32_t>((goal - fdb) % bpg);
    const uint32_t groups = fs->block_group_count;
    for (uint32_t k = 0; k <= groups; ++k) {
        uint32_t g = (g0 + k) % groups;
        uint32_t from = k == 0 ? idx0 : 0;
        ext4_bgroup quick{};
        rc = fs_read_desc(fs, g, &quick);
        if (rc != EOK) return rc;
        if (quick.free_blocks_count == 0 && !(quick.flags & EXT4_BLOCK_GROUP_BLOCK_UNINIT)) continue;
        ext4_block_group_ref gref{};
        rc = ext4_fs_get_block_group_ref(fs, g, &gref);
        if (rc != EOK) return rc;
        const uint32_t n = ext4_blocks_in_group_cnt(&fs->sb, g);
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, gref.bg.block_bitmap);
        if (rc != EOK) {
            (void)ext4_fs_put_block_group_ref(&gref);
            return rc;
        }
        const uint64_t first = group_first(fs, g);
        uint32_t i = from;
        for (;;) {
            i = find_zero(b.data, i, n);
            if (i >= n) break;
            if (is_group_meta(fs, g, gref.bg, first + i)) {
                ++i;
                continue;
            }
            if (for_data) {
                uint64_t usable = data_may_use_from(fs, first + i);
                if (usable != first + i) {
                    i = static_cast<uint32_t>(std::min<uint64_t>(usable - first, n));
                    continue;
                }
            }
            break;
        }
        if (i >= n) {
            rc = ext4_block_set(fs->bdev, &b);
            int rc2 = ext4_fs_put_block_group_ref(&gref);
            if (rc != EOK) return rc;
            if (rc2 != EOK) return rc2;
            continue;
        }
        set_bit(b.data, i);
        ext4_bcache_set_dirty(b.buf);
        rc = ext4_block_set(fs->bdev, &b);
        if (gref.bg.free_blocks_count > 0) gref.bg.free_blocks_count--;
        gref.dirty = true;
        int rc2 = ext4_fs_put_block_group_ref(&gref);
        if (rc == EOK) rc = rc2;
        uint64_t freec = ext4_sb_get_free_blocks_cnt(&fs->sb);
        if (freec > 0) ext4_sb_set_free_blocks_cnt(&fs->sb, freec - 1);
        if (rc != EOK) return rc;
        *fblock = first + i;
        fs->last_alloc = *fblock;
        return EOK;
    }
    return EXT4_ERR_NOSPC;
}

} // namespace ext4kit

int ext4_balloc_free_blocks(ext4_fs* fs, uint64_t first, uint32_t count)
{
    if (!fs) return EXT4_ERR_INVAL;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    const uint64_t total = ext4_sb_get_blocks_cnt(&fs->sb);
    const uint32_t fdb = fs->sb.s_first_data_block;
    if (count == 0) return EOK;
    if (first < fdb || first >= total || count > total - first) return EXT4_ERR_IO;
    ext4_blockdev* bdev = fs->bdev;
    bcache_forget(bdev, first, count);
    uint64_t blk = first;
    uint64_t left = count;
    while (left > 0) {
        uint32_t g = static_cast<uint32_t>((blk - fdb) / fs->sb.s_blocks_per_group);
        uint32_t idx = static_cast<uint32_t>((blk - fdb) % fs->sb.s_blocks_per_group);
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, ext4_blocks_in_group_cnt(&fs->sb, g) - idx));
        ext4_block_group_ref gref{};
        rc = ext4_fs_get_block_group_ref(fs, g, &gref);
        if (rc != EOK) return rc;
        ext4_block b{};
        rc = ext4_block_get(bdev, &b, gref.bg.block_bitmap);
        if (rc != EOK) {
            (void)ext4_fs_put_block_group_ref(&gref);
            return rc;
        }
        uint32_t freed = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (is_group_meta(fs, g, gref.bg, blk + k)) continue;
            if (test_bit(b.data, idx + k)) {
                clear_bit(b.data, idx + k);
                ++freed;
            }
        }
        if (freed) ext4_bcache_set_dirty(b.buf);
        rc = ext4_block_set(bdev, &b);
        gref.bg.free_blocks_count += freed;
        gref.dirty = freed != 0;
        int rc2 = ext4_fs_put_block_group_ref(&gref);
        if (rc == EOK) rc = rc2;
        ext4_sb_set_free_blocks_cnt(&fs->sb, ext4_sb_get_free_blocks_cnt(&fs->sb) + freed);
        // Told once the bitmap change is recorded, so that no commit can come between.
        if (rc == EOK && freed && bdev->journal && bdev->journal->block_freed)
            rc = bdev->journal->block_freed(bdev->journal->ctx, bdev, blk, n);
        if (rc != EOK) return rc;
        blk += n;
        left -= n;
    }
    return EOK;
}

namespace ext4kit {

int fs_free_inode_bit(ext4_fs* fs, uint32_t ino, bool is_dir)
{
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    if (ino == 0 || ino > fs->sb.s_inodes_count) return EXT4_ERR_IO;
    uint32_t g = (ino - 1) / ipg, i = (ino - 1) % ipg;
    ext4_block_group_ref gref{};
    int rc = ext4_fs_get_block_group_ref(fs, g, &gref);
    if (rc != EOK) return rc;
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, gref.bg.inode_bitmap);
    if (rc == EOK) {
        if (test_bit(b.data, i)) {
            clear_bit(b.data, i);
            ext4_bcache_set_dirty(b.buf);
            gref.bg.free_inodes_count++;
            if (is_dir && gref.bg.used_dirs_count > 0) gref.bg.used_dirs_count--;
            gref.dirty = true;
            fs->sb.s_free_inodes_count++;
        }
        rc = ext4_block_set(fs->bdev, &b);
        const ext4_journal_hooks* j = fs->bdev->journal;
        if (rc == EOK && gref.dirty && j && j->inode_freed) rc = j->inode_freed(j->ctx, fs->bdev, ino);
    }
    int rc2 = ext4_fs_put_block_group_ref(&gref);
    return rc != EOK ? rc : rc2;
}

} // namespace ext4kit
