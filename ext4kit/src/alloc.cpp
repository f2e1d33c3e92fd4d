// Block and inode allocation: bitmaps with their checksums, exact group and
// superblock counters, and the never-used inode count of groups with checksums.
#include "csum.h"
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

// Blocks that belong to a group's own metadata are never handed out or freed, even
// when a damaged bitmap says otherwise.
bool is_group_meta(const ext4_fs* fs, uint32_t g, const ext4_bgroup& bg, uint64_t blk)
{
    if (blk == bg.block_bitmap || blk == bg.inode_bitmap) return true;
    if (blk >= bg.inode_table && blk < bg.inode_table + fs->inode_table_blocks) return true;
    const uint64_t first = fs_group_first(fs, g);
    if (blk >= first && blk < first + fs_group_super_blocks(fs, g)) return true;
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

// Free blocks from bit `i` on (at most `want`, inside the group's `n` blocks); for
// file data, none that uncommitted work freed.
uint32_t free_run(const ext4_fs* fs, uint32_t g, const ext4_bgroup& bg, const uint8_t* bm, uint32_t i, uint32_t n,
                  uint32_t want, bool for_data)
{
    const uint64_t first = fs_group_first(fs, g);
    uint32_t len = 0;
    while (len < want && i + len < n && !test_bit(bm, i + len) && !is_group_meta(fs, g, bg, first + i + len) &&
           (!for_data || data_may_use_from(fs, first + i + len) == first + i + len))
        ++len;
    return len;
}

// Where in the group to take up to `want` blocks, searching from bit `from`: the
// first free run of at least `good` blocks, else the first free block. A file that
// grows in steps stays in one piece as long as its next blocks are free, and a new
// one does not start in a small hole when a longer run follows.
bool pick_run(const ext4_fs* fs, uint32_t g, const ext4_bgroup& bg, const uint8_t* bm, uint32_t from, uint32_t n,
              uint32_t want, bool for_data, uint32_t* idx, uint32_t* len)
{
    const uint32_t good = std::min<uint32_t>(want, 16);
    const uint64_t first = fs_group_first(fs, g);
    uint32_t first_free = n, first_len = 0;
    for (uint32_t i = from;;) {
        i = find_zero(bm, i, n);
        if (i >= n) break;
        if (for_data) {
            const uint64_t usable = data_may_use_from(fs, first + i);
            if (usable != first + i) {
                i = static_cast<uint32_t>(std::min<uint64_t>(usable - first, n));
                continue;
            }
        }
        uint32_t l = free_run(fs, g, bg, bm, i, n, want, for_data);
        if (l == 0) {
            ++i;
            continue;
        }
        if (first_free == n) {
            first_free = i;
            first_len = l;
        }
        if (l >= good) {
            *idx = i;
            *len = l;
            return true;
        }
        i += l;
    }
    if (first_free == n) return false;
    *idx = first_free;
    *len = first_len;
    return true;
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

// Releases a bitmap buffer and its group reference; the first error wins.
int release(ext4_fs* fs, ext4_block* b, ext4_block_group_ref* gref, int rc)
{
    int rc1 = b->buf ? ext4_block_set(fs->bdev, b) : EOK;
    int rc2 = ext4_fs_put_block_group_ref(gref);
    if (rc != EOK) return rc;
    return rc1 != EOK ? rc1 : rc2;
}

} // namespace

namespace ext4kit {

uint64_t fs_inode_goal(const ext4_fs* fs, uint32_t ino)
{
    if (ino == 0 || fs->sb.s_inodes_per_group == 0) return fs->sb.s_first_data_block;
    uint32_t g = (ino - 1) / fs->sb.s_inodes_per_group;
    if (g >= fs->block_group_count) g = 0;
    // With flex_bg a group's data starts its flex group, past the packed metadata.
    if ((fs->sb.s_feature_incompat & EXT4_FINCOM_FLEX_BG) && fs->sb.s_log_groups_per_flex < 31)
        g &= ~((1u << fs->sb.s_log_groups_per_flex) - 1);
    return fs_group_first(fs, g);
}

} // namespace ext4kit

namespace {

// The lowest free inode at or above `min_index`; with `skip_held`, none that uncommitted
// work freed (`*skipped` tells whether there was one).
int alloc_inode(ext4_fs* fs, ext4_inode_ref* ref, int filetype, uint32_t min_index, bool skip_held, bool* skipped)
{
    const uint16_t mode = mode_for_type(filetype);
    int rc = EOK;
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    for (uint32_t g = (min_index - 1) / ipg; g < fs->block_group_count; ++g) {
        ext4_bgroup quick{};
        rc = fs_read_desc(fs, g, &quick);
        if (rc != EOK) return rc;
        if (quick.free_inodes_count == 0 && !(quick.flags & EXT4_BLOCK_GROUP_INODE_UNINIT)) continue;
        ext4_block_group_ref gref{};
        rc = ext4_fs_get_block_group_ref(fs, g, &gref);
        if (rc != EOK) return rc;
        ext4_block b{};
        rc = fs_load_inode_bitmap(&gref, &b);
        if (rc != EOK) return release(fs, &b, &gref, rc);
        uint32_t from = (g == (min_index - 1) / ipg) ? (min_index - 1) % ipg : 0;
        uint32_t i = find_zero(b.data, from, ipg);
        while (skip_held && i < ipg && inode_held(fs, g * ipg + i + 1)) {
            *skipped = true;
            i = find_zero(b.data, i + 1, ipg);
        }
        if (i >= ipg) {
            rc = release(fs, &b, &gref, EOK);
            if (rc != EOK) return rc;
            continue;
        }
        set_bit(b.data, i);
        ext4_bcache_set_dirty(b.buf);
        bg_set_inode_bitmap_csum(fs, &gref.bg, b.data);
        if (gref.bg.free_inodes_count > 0) gref.bg.free_inodes_count--;
        if (filetype == EXT4_DE_DIR) gref.bg.used_dirs_count++;
        // The never-used tail of the table ends past this inode now.
        if (fs_has_group_csum(fs) && gref.bg.itable_unused > 0 && i >= ipg - std::min(ipg, gref.bg.itable_unused))
            gref.bg.itable_unused = ipg - i - 1;
        gref.dirty = true;
        rc = release(fs, &b, &gref, EOK);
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
        if ((fs->sb.s_feature_incompat & EXT4_FINCOM_EXTENTS) &&
            (filetype == EXT4_DE_REG_FILE || filetype == EXT4_DE_DIR))
            inode_init_extents(&ref->inode);
        inode_touch(ref, EXT4_STAMP_ALL);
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

int fs_free_inode_bit(ext4_fs* fs, uint32_t ino, bool is_dir, bool held)
{
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    if (ino == 0 || ino > fs->sb.s_inodes_count) return EXT4_ERR_IO;
    uint32_t g = (ino - 1) / ipg, i = (ino - 1) % ipg;
    ext4_block_group_ref gref{};
    int rc = ext4_fs_get_block_group_ref(fs, g, &gref);
    if (rc != EOK) return rc;
    ext4_block b{};
    rc = fs_load_inode_bitmap(&gref, &b);
    const bool freed = rc == EOK && test_bit(b.data, i);
    if (freed) {
        clear_bit(b.data, i);
        ext4_bcache_set_dirty(b.buf);
        bg_set_inode_bitmap_csum(fs, &gref.bg, b.data);
        gref.bg.free_inodes_count++;
        if (is_dir && gref.bg.used_dirs_count > 0) gref.bg.used_dirs_count--;
        gref.dirty = true;
        fs->sb.s_free_inodes_count++;
        rc = ext4_block_set(fs->bdev, &b);
        // Told once the bitmap change is recorded, so that no commit can come between.
        const ext4_journal_hooks* j = fs->bdev->journal;
        if (rc == EOK && held && j && j->inode_freed) rc = j->inode_freed(j->ctx, fs->bdev, ino);
    }
    return release(fs, &b, &gref, rc);
}

int balloc_alloc_run(ext4_fs* fs, uint64_t goal, uint32_t want, bool for_data, uint64_t* start, uint32_t* len)
{
    if (!fs || !start || !len) return EXT4_ERR_INVAL;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (want == 0) want = 1;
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
        rc = fs_load_block_bitmap(&gref, &b);
        if (rc != EOK) return release(fs, &b, &gref, rc);
        uint32_t i = 0, got = 0;
        if (!pick_run(fs, g, gref.bg, b.data, from, n, want, for_data, &i, &got)) {
            rc = release(fs, &b, &gref, EOK);
            if (rc != EOK) return rc;
            continue;
        }
        for (uint32_t k2 = 0; k2 < got; ++k2) set_bit(b.data, i + k2);
        ext4_bcache_set_dirty(b.buf);
        bg_set_block_bitmap_csum(fs, &gref.bg, b.data);
        gref.bg.free_blocks_count = gref.bg.free_blocks_count >= got ? gref.bg.free_blocks_count - got : 0;
        gref.dirty = true;
        rc = release(fs, &b, &gref, EOK);
        uint64_t freec = ext4_sb_get_free_blocks_cnt(&fs->sb);
        ext4_sb_set_free_blocks_cnt(&fs->sb, freec >= got ? freec - got : 0);
        if (rc != EOK) return rc;
        *start = fs_group_first(fs, g) + i;
        *len = got;
        fs->last_alloc = *start + got - 1;
        if (for_data) fs->data_front = *start + got;
        return EOK;
    }
    return EXT4_ERR_NOSPC;
}

int fs_alloc_block(ext4_fs* fs, uint64_t goal, bool for_data, uint64_t* fblock)
{
    if (!fs || !fblock) return EXT4_ERR_INVAL;
    uint32_t len = 0;
    return balloc_alloc_run(fs, goal, 1, for_data, fblock, &len);
}

} // namespace ext4kit

int ext4_fs_alloc_inode(ext4_fs* fs, ext4_inode_ref* ref, int filetype)
{
    return fs_alloc_inode_from(fs, ref, filetype, 1);
}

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
        rc = fs_load_block_bitmap(&gref, &b);
        if (rc != EOK) return release(fs, &b, &gref, rc);
        uint32_t freed = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (is_group_meta(fs, g, gref.bg, blk + k)) continue;
            if (test_bit(b.data, idx + k)) {
                clear_bit(b.data, idx + k);
                ++freed;
            }
        }
        if (freed) {
            ext4_bcache_set_dirty(b.buf);
            bg_set_block_bitmap_csum(fs, &gref.bg, b.data);
            gref.bg.free_blocks_count += freed;
            gref.dirty = true;
        }
        rc = release(fs, &b, &gref, EOK);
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
