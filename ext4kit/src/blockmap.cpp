// The classic block map (direct, single, double and triple indirect): lookup,
// allocation with map blocks, truncation.
#include "internal.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

struct Path {
    int depth;         // 0 direct, 1..3 indirect levels
    uint32_t offs[4];  // slot in the inode, then index in each map block
};

int block_path(const ext4_fs* fs, uint64_t iblock, Path* p)
{
    const uint64_t P = fs->block_size / 4;
    if (iblock < EXT4_INODE_DIRECT_BLOCKS) {
        p->depth = 0;
        p->offs[0] = static_cast<uint32_t>(iblock);
        return EOK;
    }
    uint64_t b = iblock - EXT4_INODE_DIRECT_BLOCKS;
    if (b < P) {
        *p = {1, {12, static_cast<uint32_t>(b), 0, 0}};
        return EOK;
    }
    b -= P;
    if (b < P * P) {
        *p = {2, {13, static_cast<uint32_t>(b / P), static_cast<uint32_t>(b % P), 0}};
        return EOK;
    }
    b -= P * P;
    if (b < P * P * P) {
        *p = {3, {14, static_cast<uint32_t>(b / (P * P)), static_cast<uint32_t>((b / P) % P),
                  static_cast<uint32_t>(b % P)}};
        return EOK;
    }
    return EXT4_ERR_FBIG;
}

int zero_new_block(ext4_fs* fs, uint64_t blk)
{
    ext4_block b{};
    int rc = ext4_block_get_noread(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    std::memset(b.data, 0, fs->block_size);
    ext4_bcache_set_dirty(b.buf);
    return ext4_block_set(fs->bdev, &b);
}

// Collects freed blocks into runs so that each run is one bitmap update.
struct Freer {
    ext4_fs* fs;
    uint64_t start = 0;
    uint32_t len = 0;
    uint64_t total = 0;
    int err = EOK;
    void add(uint64_t b)
    {
        if (!fs_block_valid(fs, b)) {
            err = EXT4_ERR_IO;
            return;
        }
        if (len > 0 && b == start + len && len < 0x10000) {
            ++len;
        } else {
            flush();
            start = b;
            len = 1;
        }
        ++total;
    }
    void flush()
    {
        if (len == 0) return;
        int rc = ext4_balloc_free_blocks(fs, start, len);
        if (rc != EOK && err == EOK) err = rc;
        len = 0;
    }
};

uint64_t pow_p(uint64_t p, int e)
{
    uint64_t v = 1;
    while (e-- > 0) v *= p;
    return v;
}

// Frees everything at or past logical block `keep` below the map block `ptr`, which
// covers logical blocks from `first` on, `depth` levels deep. Clears `ptr` when the
// whole subtree went.
void free_tree(ext4_fs* fs, Freer& fr, uint32_t& ptr, int depth, uint64_t first, uint64_t keep)
{
    if (ptr == 0) return;
    const uint64_t P = fs->block_size / 4;
    const uint64_t child_span = pow_p(P, depth - 1);
    if (keep >= first + child_span * P) return;
    if (!fs_block_valid(fs, ptr)) {
        fr.err = EXT4_ERR_IO;
        if (keep <= first) ptr = 0;
        return;
    }
    Bytes blk(fs->block_size);
    int rc = block_load(fs->bdev, ptr, blk.data());
    if (rc != EOK) {
        fr.err = rc;
        return;
    }
    bool changed = false;
    for (uint64_t j = 0; j < P; ++j) {
        uint64_t cfirst = first + j * child_span;
        if (cfirst + child_span <= keep) continue;
        uint32_t e = le::Get32(blk.data() + 4 * j);
        if (e == 0) continue;
        if (depth == 1) {
            fr.add(e);
            e = 0;
        } else {
            free_tree(fs, fr, e, depth - 1, cfirst, keep);
        }
        if (e == 0) {
            le::Put32(blk.data() + 4 * j, 0);
            changed = true;
        }
    }
    if (keep <= first) {
        fr.add(ptr);
        ptr = 0;
    } else if (changed) {
        rc = block_store(fs->bdev, ptr, blk.data());
        if (rc != EOK) fr.err = rc;
    }
}

} // namespace

namespace ext4kit {

bool inode_is_fast_symlink(const ext4_fs* fs, const ext4_inode* in)
{
    if ((in->mode & EXT4_INODE_MODE_TYPE_MASK) != EXT4_INODE_MODE_SOFTLINK) return false;
    if (in->flags & (EXT4_INODE_FLAG_EXTENTS | EXT4_INODE_FLAG_INLINE_DATA)) return false;
    uint64_t acl_blocks = in->file_acl ? fs->block_size / 512 : 0;
    return (in->blocks & 0xFFFFFFFFull) <= acl_blocks && in->size < 60;
}

void inode_fast_symlink_target(const ext4_inode* in, uint8_t out[60])
{
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) le::Put32(out + 4 * i, in->blocks_map[i]);
}

uint64_t inode_max_blocks(const ext4_fs* fs, const ext4_inode* inode)
{
    if (inode->flags & EXT4_INODE_FLAG_EXTENTS) return 0xFFFFFFFFull;
    const uint64_t P = fs->block_size / 4;
    uint64_t m = EXT4_INODE_DIRECT_BLOCKS + P + P * P + P * P * P;
    return std::min<uint64_t>(m, 0xFFFFFFFFull);
}

namespace {

// How far ahead of the data map blocks gather (blocks; at most half a group).
constexpr uint64_t kMapAreaAhead = 4096;

// Walks the map of `iblock`, allocating what is missing on the way: the map blocks
// and, with `leaf`, the block itself (*fblock; *allocated when it was a hole).
// Without `leaf` only the map blocks are made, and *fblock is the physical block
// after the last one allocated (the goal for what follows), else `goal`.
int map_path(ext4_inode_ref* ref, uint32_t iblock, uint64_t goal, bool data, bool leaf, uint64_t* fblock,
             bool* allocated)
{
    ext4_fs* fs = ref->fs;
    *allocated = false;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (ref->inode.flags & (EXT4_INODE_FLAG_EXTENTS | EXT4_INODE_FLAG_INLINE_DATA)) return EXT4_ERR_NOTSUP;
    Path p{};
    rc = block_path(fs, iblock, &p);
    if (rc != EOK) return rc;
    if (!leaf && p.depth == 0) {
        *fblock = goal;
        return EOK;
    }
    uint32_t& slot = ref->inode.blocks_map[p.offs[0]];
    if (slot == 0) {
        uint64_t nb = 0;
        rc = fs_alloc_block(fs, goal, data && p.depth == 0, &nb);
        if (rc != EOK) return rc;
        if (p.depth > 0) {
            rc = zero_new_block(fs, nb);
            if (rc != EOK) {
                (void)ext4_balloc_free_blocks(fs, nb, 1);
                return rc;
            }
        } else {
            *allocated = true;
        }
        slot = static_cast<uint32_t>(nb);
        inode_add_blocks(ref, 1);
        goal = nb + 1;
    }
    uint64_t cur = slot;
    if (!fs_block_valid(fs, cur)) return EXT4_ERR_IO;
    const int last = leaf ? p.depth : p.depth - 1;
    for (int lvl = 1; lvl <= last; ++lvl) {
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, cur);
        if (rc != EOK) return rc;
        uint8_t* e = b.data + 4 * p.offs[lvl];
        uint64_t next = le::Get32(e);
        if (next == 0) {
            rc = fs_alloc_block(fs, goal, data && lvl == p.depth, &next);
            if (rc == EOK && lvl < p.depth) {
                rc = zero_new_block(fs, next);
                if (rc != EOK) (void)ext4_balloc_free_blocks(fs, next, 1);
            }
            if (rc != EOK) {
                (void)ext4_block_set(fs->bdev, &b);
                return rc;
            }
            if (lvl == p.depth) *allocated = true;
            le::Put32(e, static_cast<uint32_t>(next));
            ext4_bcache_set_dirty(b.buf);
            inode_add_blocks(ref, 1);
            goal = next + 1;
        }
        rc = ext4_block_set(fs->bdev, &b);
        if (rc != EOK) return rc;
        if (!fs_block_valid(fs, next)) return EXT4_ERR_IO;
        cur = next;
    }
    *fblock = leaf ? cur : goal;
    return EOK;
}

} // namespace

int inode_map_alloc(ext4_inode_ref* ref, uint32_t iblock, uint64_t goal, bool data, uint64_t* fblock,
                    bool* allocated)
{
    return map_path(ref, iblock, goal, data, true, fblock, allocated);
}

int inode_map_prepare(ext4_inode_ref* ref, uint32_t first, uint32_t last, uint64_t data_goal)
{
    ext4_fs* fs = ref->fs;
    // Map blocks gather in an area of their own a little ahead of the data: the data
    // of files written one after the other then lies in one run, and the map blocks,
    // which go home together at a checkpoint, in another. When the data catches up
    // with the area, or lies elsewhere, the area starts afresh ahead of it.
    const uint64_t group = fs_blocks_per_group(fs);
    const uint64_t ahead = std::min<uint64_t>(kMapAreaAhead, group / 2);
    const uint64_t total = ext4_sb_get_blocks_cnt(&fs->sb);
    // The goal is where the search for free space starts; the data goes to the
    // first free blocks from there, which the last data taken tells.
    uint64_t front = data_goal;
    if (fs->data_front > front && fs->data_front - front < group) front = fs->data_front;
    if (fs->map_goal <= front || fs->map_goal > front + 2 * ahead || fs->map_goal >= total)
        fs->map_goal = front + ahead < total ? front + ahead : front;
    const uint32_t per_block = fs->block_size / 4;
    for (uint64_t iblock = first; iblock <= last;) {
        bool allocated = false;
        uint64_t after = fs->map_goal;
        int rc = map_path(ref, static_cast<uint32_t>(iblock), fs->map_goal, false, false, &after, &allocated);
        if (rc != EOK) return rc;
        fs->map_goal = after;
        // The next block that may need a map block of its own: the first of the next
        // map block's span (spans of `per_block` entries from the first indirect block on).
        iblock = iblock < EXT4_INODE_DIRECT_BLOCKS
                     ? EXT4_INODE_DIRECT_BLOCKS
                     : EXT4_INODE_DIRECT_BLOCKS + ((iblock - EXT4_INODE_DIRECT_BLOCKS) / per_block + 1) * per_block;
    }
    return EOK;
}

int blockmap_get(ext4_inode_ref* ref, uint32_t iblock, uint64_t* fblock)
{
    ext4_fs* fs = ref->fs;
    *fblock = 0;
    Path p{};
    int rc = block_path(fs, iblock, &p);
    if (rc != EOK) return rc;
    uint64_t cur = ref->inode.blocks_map[p.offs[0]];
    for (int lvl = 1; lvl <= p.depth && cur != 0; ++lvl) {
        if (!fs_block_valid(fs, cur)) return EXT4_ERR_IO;
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, cur);
        if (rc != EOK) return rc;
        cur = le::Get32(b.data + 4 * p.offs[lvl]);
        rc = ext4_block_set(fs->bdev, &b);
        if (rc != EOK) return rc;
    }
    if (cur != 0 && !fs_block_valid(fs, cur)) return EXT4_ERR_IO;
    *fblock = cur;
    return EOK;
}

int blockmap_append(ext4_inode_ref* ref, uint64_t* fblock, uint32_t* iblock)
{
    ext4_fs* fs = ref->fs;
    const uint32_t bs = fs->block_size;
    uint64_t next = (ref->inode.size + bs - 1) / bs;
    if (next >= inode_max_blocks(fs, &ref->inode)) return EXT4_ERR_FBIG;
    uint64_t goal = fs_inode_goal(fs, ref->index);
    if (next > 0) {
        uint64_t prev = 0;
        if (blockmap_get(ref, static_cast<uint32_t>(next - 1), &prev) == EOK && prev != 0)
            goal = prev + 1;
    }
    bool allocated = false;
    // A directory block is metadata; any other block may be written directly.
    const bool data = (ref->inode.mode & EXT4_INODE_MODE_TYPE_MASK) != EXT4_INODE_MODE_DIRECTORY;
    int rc = inode_map_alloc(ref, static_cast<uint32_t>(next), goal, data, fblock, &allocated);
    if (rc != EOK) return rc;
    *iblock = static_cast<uint32_t>(next);
    ref->inode.size = (next + 1) * bs;
    ref->dirty = true;
    return EOK;
}

int blockmap_truncate(ext4_inode_ref* ref, uint64_t new_size)
{
    ext4_fs* fs = ref->fs;
    ext4_inode& in = ref->inode;
    const uint64_t bs = fs->block_size;
    const uint64_t P = bs / 4;
    uint64_t keep = (new_size + bs - 1) / bs;
    Freer fr{fs};
    for (uint64_t i = keep; i < EXT4_INODE_DIRECT_BLOCKS; ++i) {
        if (in.blocks_map[i]) {
            fr.add(in.blocks_map[i]);
            in.blocks_map[i] = 0;
        }
    }
    uint64_t first = EXT4_INODE_DIRECT_BLOCKS;
    for (int lvl = 1; lvl <= 3; ++lvl) {
        free_tree(fs, fr, in.blocks_map[11 + lvl], lvl, first, keep);
        first += pow_p(P, lvl);
    }
    fr.flush();
    inode_add_blocks(ref, -static_cast<int64_t>(fr.total));
    in.size = new_size;
    ref->dirty = true;
    return fr.err;
}

} // namespace ext4kit
