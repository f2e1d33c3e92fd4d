// Mapping of logical blocks for every kind of inode: the public lookup, append and
// truncate operations choose between the block map and the extent tree.
#include "inode_map.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

bool uses_extents(const ext4_inode_ref* ref) { return (ref->inode.flags & EXT4_INODE_FLAG_EXTENTS) != 0; }

} // namespace

namespace ext4kit {

int inode_map_run(ext4_inode_ref* ref, uint32_t lblk, uint32_t max, MapRun* out)
{
    *out = MapRun{};
    if (max == 0) max = 1;
    if (ref->inode.flags & EXT4_INODE_FLAG_INLINE_DATA) return note_refusal("inline_data");
    if (uses_extents(ref)) return extent_map_run(ref, lblk, max, out);
    if (inode_is_fast_symlink(ref->fs, &ref->inode)) {
        out->len = 1;
        return EOK;
    }
    uint64_t first = 0;
    int rc = blockmap_get(ref, lblk, &first);
    if (rc != EOK) return rc;
    uint32_t n = 1;
    while (n < max && static_cast<uint64_t>(lblk) + n <= 0xFFFFFFFFull) {
        uint64_t next = 0;
        rc = blockmap_get(ref, lblk + n, &next);
        if (rc != EOK) return rc;
        if (first == 0 ? next != 0 : next != first + n) break;
        ++n;
    }
    out->pblk = first;
    out->len = n;
    return EOK;
}

uint64_t inode_goal_for(ext4_inode_ref* ref, uint32_t lblk)
{
    if (lblk > 0) {
        MapRun prev;
        if (inode_map_run(ref, lblk - 1, 1, &prev) == EOK && prev.pblk != 0) return prev.pblk + 1;
    }
    return fs_inode_goal(ref->fs, ref->index);
}

int inode_zero_tail(ext4_inode_ref* ref, uint64_t size)
{
    ext4_fs* fs = ref->fs;
    const uint32_t bs = fs->block_size;
    const uint32_t in_block = static_cast<uint32_t>(size % bs);
    if (in_block == 0 || size / bs > 0xFFFFFFFFull) return EOK;
    MapRun run;
    int rc = inode_map_run(ref, static_cast<uint32_t>(size / bs), 1, &run);
    if (rc != EOK || run.pblk == 0 || run.unwritten) return rc;
    Bytes blk(bs);
    rc = ext4_blocks_get_direct(fs->bdev, blk.data(), run.pblk, 1);
    if (rc != EOK) return rc;
    std::memset(blk.data() + in_block, 0, bs - in_block);
    return ext4_blocks_set_direct(fs->bdev, blk.data(), run.pblk, 1);
}

} // namespace ext4kit

int ext4_fs_get_inode_dblk_idx(ext4_inode_ref* ref, uint32_t iblock, uint64_t* fblock)
{
    if (!ref || !ref->fs || !fblock) return EXT4_ERR_INVAL;
    *fblock = 0;
    MapRun run;
    int rc = inode_map_run(ref, iblock, 1, &run);
    if (rc == EOK && !run.unwritten) *fblock = run.pblk;
    return rc;
}

int ext4_fs_append_inode_dblk(ext4_inode_ref* ref, uint64_t* fblock, uint32_t* iblock)
{
    if (!ref || !ref->fs || !fblock || !iblock) return EXT4_ERR_INVAL;
    ext4_fs* fs = ref->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (!uses_extents(ref)) return blockmap_append(ref, fblock, iblock);
    const uint32_t bs = fs->block_size;
    const uint64_t next = (ref->inode.size + bs - 1) / bs;
    if (next >= inode_max_blocks(fs, &ref->inode)) return EXT4_ERR_FBIG;
    const uint32_t lblk = static_cast<uint32_t>(next);
    uint64_t pb = 0;
    uint32_t got = 0;
    // A directory block is metadata; any other block may be written directly.
    const bool data = (ref->inode.mode & EXT4_INODE_MODE_TYPE_MASK) != EXT4_INODE_MODE_DIRECTORY;
    rc = balloc_alloc_run(fs, inode_goal_for(ref, lblk), 1, data, &pb, &got);
    if (rc != EOK) return rc;
    rc = extent_insert(ref, lblk, 1, pb, false);
    if (rc != EOK) {
        (void)ext4_balloc_free_blocks(fs, pb, 1);
        return rc;
    }
    inode_add_blocks(ref, 1);
    *fblock = pb;
    *iblock = lblk;
    ref->inode.size = (next + 1) * bs;
    ref->dirty = true;
    return EOK;
}

int ext4_fs_truncate_inode(ext4_inode_ref* ref, uint64_t new_size)
{
    if (!ref || !ref->fs) return EXT4_ERR_INVAL;
    ext4_fs* fs = ref->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    ext4_inode& in = ref->inode;
    if (in.flags & EXT4_INODE_FLAG_INLINE_DATA) return note_refusal("inline_data");
    if (inode_is_fast_symlink(fs, &in)) {
        if (new_size == 0) std::memset(in.blocks_map, 0, sizeof in.blocks_map);
        in.size = std::min<uint64_t>(in.size, new_size);
        ref->dirty = true;
        return EOK;
    }
    if (!uses_extents(ref)) return blockmap_truncate(ref, new_size);
    const uint64_t bs = fs->block_size;
    rc = extent_truncate(ref, (new_size + bs - 1) / bs);
    if (rc != EOK) return rc;
    in.size = new_size;
    ref->dirty = true;
    return EOK;
}
