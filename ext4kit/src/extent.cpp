// Extent trees. A tree is walked from the root in the inode down to one leaf; every
// change works on that path: a leaf gains or loses extents, a full node splits into
// its parent, a full root moves into a new block one level down, an emptied node goes
// back to the allocator. Every block written gets its checksum tail.
#include "extent.h"

#include "csum.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ext4kit {

namespace {

constexpr uint16_t kMagic = 0xF30A;
constexpr uint32_t kHeader = 12;
constexpr uint32_t kEntry = 12;
constexpr uint32_t kRootBytes = 60;
constexpr uint32_t kMaxDepth = 5;

struct Extent {
    uint32_t lblk = 0;
    uint32_t len = 0;
    uint64_t pblk = 0;
    bool unwritten = false;
    uint64_t end() const { return static_cast<uint64_t>(lblk) + len; }
};

// One node of the tree, held as a copy: the root (60 bytes of i_block) or a block.
struct Node {
    uint64_t block = 0; // 0: the root in the inode
    Bytes data;
    int idx = -1; // entry followed on the current path (-1: before the first extent)

    uint16_t entries() const { return le::Get16(data.data() + 2); }
    uint16_t max() const { return le::Get16(data.data() + 4); }
    uint16_t depth() const { return le::Get16(data.data() + 6); }
    void set_entries(uint32_t n) { le::Put16(data.data() + 2, static_cast<uint16_t>(n)); }
    void set_depth(uint32_t d) { le::Put16(data.data() + 6, static_cast<uint16_t>(d)); }
    uint8_t* entry(uint32_t i) { return data.data() + kHeader + kEntry * i; }
    const uint8_t* entry(uint32_t i) const { return data.data() + kHeader + kEntry * i; }
    uint32_t key(uint32_t i) const { return le::Get32(entry(i)); }

    uint64_t child(uint32_t i) const
    {
        const uint8_t* e = entry(i);
        return le::Get32(e + 4) | (static_cast<uint64_t>(le::Get16(e + 8)) << 32);
    }
    void set_index(uint32_t i, uint32_t key, uint64_t child)
    {
        uint8_t* e = entry(i);
        le::Put32(e, key);
        le::Put32(e + 4, static_cast<uint32_t>(child));
        le::Put16(e + 8, static_cast<uint16_t>(child >> 32));
        le::Put16(e + 10, 0);
    }
    Extent extent(uint32_t i) const
    {
        const uint8_t* e = entry(i);
        Extent x;
        x.lblk = le::Get32(e);
        uint32_t len = le::Get16(e + 4);
        x.unwritten = len > kMaxExtentLen;
        x.len = x.unwritten ? len - kMaxExtentLen : len;
        x.pblk = le::Get32(e + 8) | (static_cast<uint64_t>(le::Get16(e + 6)) << 32);
        return x;
    }
    void set_extent(uint32_t i, const Extent& x)
    {
        uint8_t* e = entry(i);
        le::Put32(e, x.lblk);
        le::Put16(e + 4, static_cast<uint16_t>(x.unwritten ? x.len + kMaxExtentLen : x.len));
        le::Put16(e + 6, static_cast<uint16_t>(x.pblk >> 32));
        le::Put32(e + 8, static_cast<uint32_t>(x.pblk));
    }
    // Opens a slot at `i` (entries from i move one up) / closes it.
    void open_slot(uint32_t i)
    {
        uint32_t n = entries();
        std::memmove(entry(i + 1), entry(i), kEntry * (n - i));
        set_entries(n + 1);
    }
    void close_slot(uint32_t i)
    {
        uint32_t n = entries();
        std::memmove(entry(i), entry(i + 1), kEntry * (n - i - 1));
        std::memset(entry(n - 1), 0, kEntry);
        set_entries(n - 1);
    }
};

using Path = std::vector<Node>;

uint32_t block_capacity(const ext4_fs* fs) { return (fs->block_size - kHeader) / kEntry; }

uint32_t max_len(bool unwritten) { return unwritten ? kMaxUnwrittenLen : kMaxExtentLen; }

// Entries must be in order; extents must not be empty, overlap or point outside the
// file system. A node that breaks this is damaged: nothing is changed through it.
bool node_sane(const ext4_fs* fs, const Node& n)
{
    const uint32_t cnt = n.entries();
    for (uint32_t i = 0; i < cnt; ++i) {
        if (i > 0 && n.key(i) <= n.key(i - 1)) return false;
        if (n.depth() == 0) {
            Extent x = n.extent(i);
            if (x.len == 0 || x.end() > (1ull << 32)) return false;
            if (i > 0 && n.extent(i - 1).end() > x.lblk) return false;
            if (!fs_block_valid(fs, x.pblk) || x.pblk + x.len > ext4_sb_get_blocks_cnt(&fs->sb)) return false;
        } else if (!fs_block_valid(fs, n.child(i))) {
            return false;
        }
    }
    return true;
}

int load_root(ext4_inode_ref* ref, Node* n)
{
    n->block = 0;
    n->idx = -1;
    n->data.assign(kRootBytes, 0);
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) le::Put32(n->data.data() + 4 * i, ref->inode.blocks_map[i]);
    if (le::Get16(n->data.data()) != kMagic || n->max() == 0 || n->max() > 4 || n->entries() > n->max() ||
        n->depth() > kMaxDepth || !node_sane(ref->fs, *n))
        return EXT4_ERR_IO;
    return EOK;
}

int load_node(ext4_inode_ref* ref, uint64_t block, uint32_t depth, Node* n)
{
    ext4_fs* fs = ref->fs;
    if (!fs_block_valid(fs, block)) return EXT4_ERR_IO;
    n->block = block;
    n->idx = -1;
    n->data.assign(fs->block_size, 0);
    int rc = block_load(fs->bdev, block, n->data.data());
    if (rc != EOK) return rc;
    if (le::Get16(n->data.data()) != kMagic || n->max() == 0 || n->max() > block_capacity(fs) ||
        n->entries() > n->max() || n->depth() != depth)
        return EXT4_ERR_IO;
    if (!extent_block_csum_ok(ref, n->data.data())) return EXT4_ERR_IO;
    // An index node leads somewhere; only the root may be an empty leaf.
    if ((n->depth() > 0 && n->entries() == 0) || !node_sane(fs, *n)) return EXT4_ERR_IO;
    return EOK;
}

int store(ext4_inode_ref* ref, Node& n)
{
    if (n.block == 0) {
        for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) ref->inode.blocks_map[i] = le::Get32(n.data.data() + 4 * i);
        ref->dirty = true;
        return EOK;
    }
    extent_block_seal(ref, n.data.data());
    return block_store(ref->fs->bdev, n.block, n.data.data());
}

// Last entry whose key is at most `lblk`, or -1.
int pick(const Node& n, uint32_t lblk)
{
    int lo = 0, hi = n.entries(); // search in [lo, hi)
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (n.key(mid) <= lblk) lo = mid + 1;
        else hi = mid;
    }
    return lo - 1;
}

// The path from the root to the leaf where `lblk` belongs.
int find_path(ext4_inode_ref* ref, uint32_t lblk, Path* p)
{
    p->clear();
    p->emplace_back();
    int rc = load_root(ref, &p->back());
    if (rc != EOK) return rc;
    while (p->back().depth() > 0) {
        Node& n = p->back();
        if (n.entries() == 0) return EXT4_ERR_IO;
        n.idx = std::max(0, pick(n, lblk));
        const uint64_t child = n.child(static_cast<uint32_t>(n.idx));
        const uint32_t depth = n.depth() - 1u;
        Node c;
        rc = load_node(ref, child, depth, &c);
        if (rc != EOK) return rc;
        p->push_back(std::move(c));
    }
    p->back().idx = pick(p->back(), lblk);
    return EOK;
}

// The first logical block mapped after the leaf of the path, or 2^32.
uint64_t next_key(const Path& p)
{
    for (size_t l = p.size() - 1; l-- > 0;) {
        const Node& n = p[l];
        if (n.idx + 1 < n.entries()) return n.key(static_cast<uint32_t>(n.idx + 1));
    }
    return 1ull << 32;
}

uint32_t first_key(const Node& n) { return n.entries() ? n.key(0) : 0; }

// The first key of the node at `level` changed: its parents' keys follow.
int fix_keys(ext4_inode_ref* ref, Path& p, size_t level)
{
    for (size_t l = level; l > 0; --l) {
        Node& parent = p[l - 1];
        const uint32_t i = static_cast<uint32_t>(parent.idx);
        const uint32_t k = first_key(p[l]);
        if (parent.key(i) == k) return EOK;
        le::Put32(parent.entry(i), k);
        int rc = store(ref, parent);
        if (rc != EOK) return rc;
        if (i != 0) return EOK;
    }
    return EOK;
}

// Where a new tree block for `node` should go: after the data its extents end with
// (a file and its leaves stay close), else after the node itself.
uint64_t tree_goal(const Path& p, size_t level)
{
    const Node& node = p[level];
    if (node.depth() == 0 && node.entries() > 0) {
        Extent x = node.extent(node.entries() - 1u);
        return x.pblk + x.len - 1;
    }
    if (node.block) return node.block;
    return level + 1 < p.size() ? p[level + 1].block : 0;
}

// A tree block near `near`.
int alloc_tree_block(ext4_inode_ref* ref, uint64_t near, uint64_t* blk)
{
    uint32_t got = 0;
    uint64_t goal = near ? near + 1 : fs_inode_goal(ref->fs, ref->index);
    int rc = balloc_alloc_run(ref->fs, goal, 1, false, blk, &got);
    if (rc == EOK) inode_add_blocks(ref, 1);
    return rc;
}

Node new_block_node(const ext4_fs* fs, uint64_t block, uint32_t depth)
{
    Node n;
    n.block = block;
    n.data.assign(fs->block_size, 0);
    le::Put16(n.data.data(), kMagic);
    le::Put16(n.data.data() + 4, static_cast<uint16_t>(block_capacity(fs)));
    n.set_depth(depth);
    return n;
}

// The node at `level` of the path is full: make room in it, by moving the root's
// entries one level down or by splitting the node into its parent (which is made
// room in first when it is full too). `append` says that the entry will go after the
// node's last one: the split then moves only that last entry, so that a file that
// grows at its end leaves full nodes behind. The path is stale afterwards.
int make_room(ext4_inode_ref* ref, Path& p, size_t level, bool append)
{
    ext4_fs* fs = ref->fs;
    Node& node = p[level];
    if (level == 0) {
        if (node.depth() >= kMaxDepth) return EXT4_ERR_FBIG;
        uint64_t blk = 0;
        int rc = alloc_tree_block(ref, tree_goal(p, 0), &blk);
        if (rc != EOK) return rc;
        Node child = new_block_node(fs, blk, node.depth());
        std::memcpy(child.entry(0), node.entry(0), kEntry * node.entries());
        child.set_entries(node.entries());
        rc = store(ref, child);
        if (rc != EOK) return rc;
        const uint32_t key = first_key(child);
        std::memset(node.entry(0), 0, kEntry * node.max());
        node.set_depth(node.depth() + 1u);
        node.set_entries(1);
        node.set_index(0, key, blk);
        return store(ref, node);
    }
    Node& parent = p[level - 1];
    if (parent.entries() >= parent.max())
        return make_room(ref, p, level - 1, append && parent.idx + 1 == parent.entries());
    const uint32_t n = node.entries();
    if (n < 2) return EXT4_ERR_IO;
    const uint32_t from = append ? n - 1 : n / 2;
    uint64_t blk = 0;
    int rc = alloc_tree_block(ref, tree_goal(p, level), &blk);
    if (rc != EOK) return rc;
    Node right = new_block_node(fs, blk, node.depth());
    std::memcpy(right.entry(0), node.entry(from), kEntry * (n - from));
    right.set_entries(n - from);
    std::memset(node.entry(from), 0, kEntry * (n - from));
    node.set_entries(from);
    rc = store(ref, right);
    if (rc == EOK) rc = store(ref, node);
    if (rc != EOK) return rc;
    const uint32_t at = static_cast<uint32_t>(parent.idx + 1);
    parent.open_slot(at);
    parent.set_index(at, first_key(right), blk);
    return store(ref, parent);
}

// Removes the node at `level` (emptied) from the tree and frees its block; a parent
// left empty goes too, and an empty root becomes an empty leaf.
int remove_node(ext4_inode_ref* ref, Path& p, size_t level)
{
    ext4_fs* fs = ref->fs;
    int rc = ext4_balloc_free_blocks(fs, p[level].block, 1);
    if (rc != EOK) return rc;
    inode_add_blocks(ref, -1);
    Node& parent = p[level - 1];
    const uint32_t i = static_cast<uint32_t>(parent.idx);
    parent.close_slot(i);
    if (parent.entries() == 0) {
        if (level - 1 == 0) {
            parent.set_depth(0);
            return store(ref, parent);
        }
        return remove_node(ref, p, level - 1);
    }
    rc = store(ref, parent);
    if (rc == EOK && i == 0) rc = fix_keys(ref, p, level - 1);
    return rc;
}

// Frees data blocks in runs.
struct Freed {
    ext4_inode_ref* ref;
    int rc = EOK;
    void free(uint64_t start, uint64_t len)
    {
        while (len > 0 && rc == EOK) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, 0x10000));
            rc = ext4_balloc_free_blocks(ref->fs, start, n);
            if (rc == EOK) inode_add_blocks(ref, -static_cast<int64_t>(n));
            start += n;
            len -= n;
        }
    }
};

int check_subtree(ext4_inode_ref* ref, const Node& n, uint32_t budget_depth)
{
    if (n.depth() == 0) return EOK;
    if (budget_depth == 0) return EXT4_ERR_IO;
    for (uint32_t i = 0; i < n.entries(); ++i) {
        Node c;
        int rc = load_node(ref, n.child(i), n.depth() - 1u, &c);
        if (rc == EOK && c.entries() > 0 && c.key(0) < n.key(i)) rc = EXT4_ERR_IO;
        if (rc == EOK && i + 1 < n.entries() && c.entries() > 0 && c.key(c.entries() - 1) >= n.key(i + 1))
            rc = EXT4_ERR_IO;
        if (rc == EOK) rc = check_subtree(ref, c, budget_depth - 1);
        if (rc != EOK) return rc;
    }
    return EOK;
}

} // namespace

int extent_map_run(ext4_inode_ref* ref, uint32_t lblk, uint32_t max, MapRun* out)
{
    *out = MapRun{};
    if (max == 0) max = 1;
    Path p;
    int rc = find_path(ref, lblk, &p);
    if (rc != EOK) return rc;
    const Node& leaf = p.back();
    if (leaf.idx >= 0) {
        Extent x = leaf.extent(static_cast<uint32_t>(leaf.idx));
        if (lblk < x.end()) {
            out->pblk = x.pblk + (lblk - x.lblk);
            out->len = static_cast<uint32_t>(std::min<uint64_t>(max, x.end() - lblk));
            out->unwritten = x.unwritten;
            return EOK;
        }
    }
    const uint64_t next = leaf.idx + 1 < leaf.entries() ? leaf.key(static_cast<uint32_t>(leaf.idx + 1)) : next_key(p);
    out->len = static_cast<uint32_t>(std::min<uint64_t>(max, next > lblk ? next - lblk : 1));
    return EOK;
}

int extent_insert(ext4_inode_ref* ref, uint32_t lblk, uint32_t len, uint64_t pblk, bool unwritten)
{
    if (len == 0 || len > max_len(unwritten) || static_cast<uint64_t>(lblk) + len > (1ull << 32))
        return EXT4_ERR_INVAL;
    const Extent add{lblk, len, pblk, unwritten};
    // Each round either places the extent or makes room, which only ever adds
    // capacity; the bound is for a tree that is damaged in some undetected way.
    for (int round = 0; round < 4 * static_cast<int>(kMaxDepth) + 4; ++round) {
        Path p;
        int rc = find_path(ref, lblk, &p);
        if (rc != EOK) return rc;
        const size_t level = p.size() - 1;
        Node& leaf = p.back();
        const int i = leaf.idx;
        const uint32_t n = leaf.entries();
        if (i >= 0) {
            Extent left = leaf.extent(static_cast<uint32_t>(i));
            if (left.end() > lblk) return EXT4_ERR_IO; // already mapped
            if (left.end() == lblk && left.pblk + left.len == pblk && left.unwritten == unwritten &&
                left.len + len <= max_len(unwritten)) {
                left.len += len;
                leaf.set_extent(static_cast<uint32_t>(i), left);
                return store(ref, leaf);
            }
        }
        const uint32_t at = static_cast<uint32_t>(i + 1);
        if (at < n) {
            Extent right = leaf.extent(at);
            if (add.end() > right.lblk) return EXT4_ERR_IO;
            if (add.end() == right.lblk && pblk + len == right.pblk && right.unwritten == unwritten &&
                right.len + len <= max_len(unwritten)) {
                right.lblk = lblk;
                right.pblk = pblk;
                right.len += len;
                leaf.set_extent(at, right);
                rc = store(ref, leaf);
                if (rc == EOK && at == 0) rc = fix_keys(ref, p, level);
                return rc;
            }
        }
        if (n < leaf.max()) {
            leaf.open_slot(at);
            leaf.set_extent(at, add);
            rc = store(ref, leaf);
            if (rc == EOK && at == 0) rc = fix_keys(ref, p, level);
            return rc;
        }
        rc = make_room(ref, p, level, at == n);
        if (rc != EOK) return rc;
    }
    return EXT4_ERR_IO;
}

int extent_mark_written(ext4_inode_ref* ref, uint32_t lblk, uint32_t len)
{
    // The extent may become three: make room for two more first, so that nothing is
    // changed unless all of it can be.
    Path p;
    for (int round = 0;; ++round) {
        int rc = find_path(ref, lblk, &p);
        if (rc != EOK) return rc;
        if (p.back().entries() + 2u <= p.back().max()) break;
        if (round > 4 * static_cast<int>(kMaxDepth)) return EXT4_ERR_IO;
        rc = make_room(ref, p, p.size() - 1, false);
        if (rc != EOK) return rc;
    }
    Node& leaf = p.back();
    if (leaf.idx < 0) return EXT4_ERR_IO;
    const uint32_t i = static_cast<uint32_t>(leaf.idx);
    const Extent x = leaf.extent(i);
    if (!x.unwritten || lblk < x.lblk || static_cast<uint64_t>(lblk) + len > x.end()) return EXT4_ERR_IO;
    const uint32_t before = lblk - x.lblk;
    const uint32_t after = static_cast<uint32_t>(x.end() - lblk - len);
    Extent first = x;
    if (before > 0) {
        first.len = before;
    } else {
        first.len = len;
        first.unwritten = false;
    }
    leaf.set_extent(i, first);
    int rc = store(ref, leaf);
    if (rc == EOK && before > 0) rc = extent_insert(ref, lblk, len, x.pblk + before, false);
    if (rc == EOK && after > 0) rc = extent_insert(ref, lblk + len, after, x.pblk + before + len, true);
    return rc;
}

int extent_truncate(ext4_inode_ref* ref, uint64_t keep)
{
    Freed freed{ref};
    for (;;) {
        Path p;
        int rc = find_path(ref, 0xFFFFFFFFu, &p);
        if (rc != EOK) return rc;
        const size_t level = p.size() - 1;
        Node& leaf = p.back();
        if (leaf.entries() == 0) {
            if (level == 0) break;
            rc = remove_node(ref, p, level);
            if (rc != EOK) return rc;
            continue;
        }
        const uint32_t last = leaf.entries() - 1u;
        Extent x = leaf.extent(last);
        if (x.end() <= keep) break;
        if (x.lblk >= keep) {
            leaf.close_slot(last);
            rc = store(ref, leaf);
            if (rc == EOK) freed.free(x.pblk, x.len);
            if (rc == EOK) rc = freed.rc;
            if (rc == EOK && leaf.entries() == 0 && level > 0) rc = remove_node(ref, p, level);
            if (rc != EOK) return rc;
            continue;
        }
        const uint32_t cut = static_cast<uint32_t>(x.end() - keep);
        x.len -= cut;
        leaf.set_extent(last, x);
        rc = store(ref, leaf);
        if (rc == EOK) freed.free(x.pblk + x.len, cut);
        return rc != EOK ? rc : freed.rc;
    }
    return freed.rc;
}

int extent_check(ext4_inode_ref* ref)
{
    Node root;
    int rc = load_root(ref, &root);
    if (rc != EOK) return rc;
    return check_subtree(ref, root, kMaxDepth);
}

} // namespace ext4kit
