// Hashed (htree) directories: index root and interior nodes, lookup with hash
// continuation, insertion with leaf splits and a second index level.
#include "csum.h"
#include "internal.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace ext4kit;

namespace {

constexpr uint32_t kRootBase = 0x20;
constexpr uint32_t kNodeBase = 0x08;
constexpr int kMaxAttempts = 8;

// One index node held as a copy: the root (base 0x20) or an interior node (base 8).
struct Node {
    Bytes data;
    uint32_t base = 0;
    uint32_t iblock = 0; // logical block of the directory
    uint32_t idx = 0;    // entry chosen on the current path

    uint16_t limit() const { return le::Get16(data.data() + base); }
    uint16_t count() const { return le::Get16(data.data() + base + 2); }
    void set_count(uint16_t c) { le::Put16(data.data() + base + 2, c); }
    uint32_t hash(uint32_t i) const { return i == 0 ? 0 : le::Get32(data.data() + base + 8 * i); }
    uint32_t block(uint32_t i) const { return le::Get32(data.data() + base + 8 * i + 4); }
    void set_block(uint32_t i, uint32_t b) { le::Put32(data.data() + base + 8 * i + 4, b); }
    void set_entry(uint32_t i, uint32_t h, uint32_t b)
    {
        le::Put32(data.data() + base + 8 * i, h);
        le::Put32(data.data() + base + 8 * i + 4, b);
    }
    // Index of the last entry whose hash is <= h (entry 0 has none).
    uint32_t pick(uint32_t h) const
    {
        uint32_t lo = 1, hi = count(); // search in [1, count)
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (hash(mid) <= h) lo = mid + 1;
            else hi = mid;
        }
        return lo - 1;
    }
    // Inserts (h, b) right after entry `after`.
    void insert_after(uint32_t after, uint32_t h, uint32_t b)
    {
        uint32_t c = count();
        uint8_t* e = data.data() + base;
        std::memmove(e + 8 * (after + 2), e + 8 * (after + 1), 8 * (c - after - 1));
        set_entry(after + 1, h, b);
        set_count(static_cast<uint16_t>(c + 1));
    }
};

struct Path {
    uint32_t version = 0; // 0-5
    uint32_t levels = 0;
    uint32_t nblocks = 0;
    Node nodes[2];
};

// Entries an index block holds: with metadata_csum an 8-byte tail follows them.
uint32_t tail_room(const ext4_fs* fs) { return fs_has_csum(fs) ? 8 : 0; }
uint32_t root_limit(const ext4_fs* fs) { return (fs->block_size - kRootBase - tail_room(fs)) / 8; }
uint32_t node_limit(const ext4_fs* fs) { return (fs->block_size - kNodeBase - tail_room(fs)) / 8; }

int store_index(ext4_inode_ref* dir, uint64_t pb, uint8_t* data, uint32_t base)
{
    dx_seal(dir, data, base);
    return block_store(dir->fs->bdev, pb, data);
}

bool load_root(ext4_inode_ref* dir, Path& p)
{
    ext4_fs* fs = dir->fs;
    const uint32_t bs = fs->block_size;
    if (dir_block_count(dir, &p.nblocks) != EOK || p.nblocks < 2) return false;
    Node& r = p.nodes[0];
    r.data.assign(bs, 0);
    r.base = kRootBase;
    r.iblock = 0;
    if (dir_load_block(dir, 0, r.data.data()) != EOK) return false;
    const uint8_t* d = r.data.data();
    Dirent dot{}, dotdot{};
    if (!dirent_parse(fs, d, 0, &dot) || dot.rec_len != 12 || dot.name_len != 1 || d[8] != '.') return false;
    if (!dirent_parse(fs, d, 12, &dotdot) || dotdot.rec_len != bs - 12 || dotdot.name_len != 2) return false;
    if (le::Get32(d + 0x18) != 0 || d[0x1D] != 8 || d[0x1C] > 2 || d[0x1E] > 1) return false;
    if (r.limit() != root_limit(fs) || r.count() == 0 || r.count() > r.limit()) return false;
    p.levels = d[0x1E];
    p.version = static_cast<uint32_t>(dir_hash_version(fs, d[0x1C]));
    return true;
}

bool load_node(ext4_inode_ref* dir, Path& p, uint32_t iblock)
{
    ext4_fs* fs = dir->fs;
    const uint32_t bs = fs->block_size;
    if (iblock == 0 || iblock >= p.nblocks) return false;
    Node& n = p.nodes[1];
    n.data.assign(bs, 0);
    n.base = kNodeBase;
    n.iblock = iblock;
    n.idx = 0;
    if (dir_load_block(dir, iblock, n.data.data()) != EOK) return false;
    Dirent fake{};
    if (!dirent_parse(fs, n.data.data(), 0, &fake) || fake.inode != 0 || fake.rec_len != bs) return false;
    if (n.limit() != node_limit(fs) || n.count() == 0 || n.count() > n.limit()) return false;
    return true;
}

// Walks from the root to the leaf for `h`. False when the index is unusable.
bool descend(ext4_inode_ref* dir, Path& p, uint32_t h)
{
    if (!load_root(dir, p)) return false;
    p.nodes[0].idx = p.nodes[0].pick(h);
    if (p.levels == 1) {
        if (!load_node(dir, p, p.nodes[0].block(p.nodes[0].idx))) return false;
        p.nodes[1].idx = p.nodes[1].pick(h);
    }
    return true;
}

uint32_t leaf_of(const Path& p) { return p.nodes[p.levels].block(p.nodes[p.levels].idx); }

int name_hash(ext4_fs* fs, uint32_t version, const char* name, uint32_t len, uint32_t* h)
{
    return ext4_dir_hash(name, len, static_cast<int>(version), fs->sb.s_hash_seed, h, nullptr);
}

int store_node(ext4_inode_ref* dir, Node& n)
{
    uint64_t pb = 0;
    int rc = ext4_fs_get_inode_dblk_idx(dir, n.iblock, &pb);
    if (rc != EOK) return rc;
    if (pb == 0) return EXT4_ERR_IO;
    return store_index(dir, pb, n.data.data(), n.base);
}

int append_block(ext4_inode_ref* dir, uint64_t* pb, uint32_t* ib)
{
    return ext4_fs_append_inode_dblk(dir, pb, ib);
}

struct Entry {
    uint32_t hash;
    uint32_t inode;
    uint8_t type;
    std::string name;
};

void write_entries(const ext4_fs* fs, uint8_t* blk, const std::vector<Entry>& es, size_t from, size_t to)
{
    const uint32_t end = dir_block_end(fs);
    dir_init_leaf(fs, blk);
    uint32_t off = 0;
    if (from == to) return;
    for (size_t i = from; i < to; ++i) {
        uint32_t len = static_cast<uint32_t>(es[i].name.size());
        uint32_t rec = i + 1 == to ? end - off : dirent_min_len(len);
        dirent_write(fs, blk, off, es[i].inode, rec, es[i].name.data(), len, es[i].type);
        off += rec;
    }
}

// Splits the full leaf of the current path into two leaves and indexes the new one.
int split_leaf(ext4_inode_ref* dir, Path& p)
{
    ext4_fs* fs = dir->fs;
    const uint32_t bs = fs->block_size;
    Node& parent = p.nodes[p.levels];
    uint32_t leaf_ib = leaf_of(p);
    if (leaf_ib == 0 || leaf_ib >= p.nblocks) return EXT4_ERR_IO;
    Bytes blk(bs);
    uint64_t leaf_pb = 0;
    int rc = dir_load_block(dir, leaf_ib, blk.data(), &leaf_pb);
    if (rc != EOK) return rc;
    std::vector<Entry> es;
    uint32_t total = 0;
    for (uint32_t off = 0; off < bs;) {
        Dirent de{};
        if (!dirent_parse(fs, blk.data(), off, &de)) return EXT4_ERR_IO;
        if (de.inode != 0) {
            Entry e;
            e.inode = de.inode;
            e.type = de.type;
            e.name.assign(reinterpret_cast<const char*>(blk.data() + off + 8), de.name_len);
            rc = name_hash(fs, p.version, e.name.data(), de.name_len, &e.hash);
            if (rc != EOK) return EXT4_ERR_IO;
            total += dirent_min_len(de.name_len);
            es.push_back(std::move(e));
        }
        off += de.rec_len;
    }
    if (es.size() < 2) return EXT4_ERR_NOSPC;
    std::stable_sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    size_t s = 0;
    uint32_t acc = 0;
    while (s < es.size() && acc < total / 2) acc += dirent_min_len(static_cast<uint32_t>(es[s++].name.size()));
    s = std::clamp<size_t>(s, 1, es.size() - 1);
    // Keep equal hashes together where the block boundary allows it.
    size_t t = s;
    while (t < es.size() && es[t].hash == es[t - 1].hash) ++t;
    if (t < es.size()) s = t;
    uint32_t split_hash = es[s].hash;
    uint32_t index_hash = es[s].hash == es[s - 1].hash ? (split_hash | 1u) : split_hash;

    uint64_t new_pb = 0;
    uint32_t new_ib = 0;
    rc = append_block(dir, &new_pb, &new_ib);
    if (rc != EOK) return rc;
    Bytes nb(bs);
    write_entries(fs, nb.data(), es, s, es.size());
    rc = dir_store_leaf(dir, new_pb, nb.data());
    if (rc != EOK) return rc;
    write_entries(fs, blk.data(), es, 0, s);
    rc = dir_store_leaf(dir, leaf_pb, blk.data());
    if (rc != EOK) return rc;
    parent.insert_after(parent.idx, index_hash, new_ib);
    return store_node(dir, parent);
}

// Makes room in the index node above the leaf. Returns EOK when the path must be
// walked again (the index changed), or an error.
int grow_index(ext4_inode_ref* dir, Path& p)
{
    ext4_fs* fs = dir->fs;
    const uint32_t bs = fs->block_size;
    Node& root = p.nodes[0];
    if (p.levels == 0) {
        // Second level: the root's entries move to a new interior node.
        uint64_t pb = 0;
        uint32_t ib = 0;
        int rc = append_block(dir, &pb, &ib);
        if (rc != EOK) return rc;
        Node n;
        n.data.assign(bs, 0);
        n.base = kNodeBase;
        n.iblock = ib;
        dirent_write(fs, n.data.data(), 0, 0, bs, nullptr, 0, 0);
        std::memcpy(n.data.data() + kNodeBase, root.data.data() + kRootBase, 8u * root.count());
        le::Put16(n.data.data() + kNodeBase, static_cast<uint16_t>(node_limit(fs)));
        rc = store_index(dir, pb, n.data.data(), kNodeBase);
        if (rc != EOK) return rc;
        root.set_count(1);
        root.set_block(0, ib);
        root.data[0x1E] = 1;
        return store_node(dir, root);
    }
    if (root.count() >= root.limit()) return EXT4_ERR_NOSPC; // both levels full
    // Split the interior node: its upper half moves to a new node.
    Node& n = p.nodes[1];
    uint32_t c = n.count();
    uint32_t half = c / 2;
    uint64_t pb = 0;
    uint32_t ib = 0;
    int rc = append_block(dir, &pb, &ib);
    if (rc != EOK) return rc;
    Node m;
    m.data.assign(bs, 0);
    m.base = kNodeBase;
    m.iblock = ib;
    dirent_write(fs, m.data.data(), 0, 0, bs, nullptr, 0, 0);
    uint32_t moved_hash = n.hash(half);
    m.set_entry(0, 0, n.block(half));
    for (uint32_t i = half + 1; i < c; ++i) m.set_entry(i - half, n.hash(i), n.block(i));
    le::Put16(m.data.data() + kNodeBase, static_cast<uint16_t>(node_limit(fs)));
    m.set_count(static_cast<uint16_t>(c - half));
    rc = store_index(dir, pb, m.data.data(), kNodeBase);
    if (rc != EOK) return rc;
    n.set_count(static_cast<uint16_t>(half));
    std::memset(n.data.data() + kNodeBase + 8 * half, 0, 8u * (c - half));
    rc = store_node(dir, n);
    if (rc != EOK) return rc;
    root.insert_after(root.idx, moved_hash, ib);
    return store_node(dir, root);
}

} // namespace

namespace ext4kit {

int dir_hash_version(const ext4_fs* fs, uint8_t root_version)
{
    int v = root_version % 3;
    if (fs->sb.s_flags & EXT4_SUPERBLOCK_FLAGS_UNSIGNED_HASH) v += 3;
    return v;
}

bool dx_usable(const ext4_fs* fs, const ext4_inode* inode)
{
    // Names of a case-folding directory hash in their folded form: its index is not
    // followed, the names are compared as they are stored.
    return (fs->sb.s_feature_compat & EXT4_FCOM_DIR_INDEX) && (inode->flags & EXT4_INODE_FLAG_INDEX) &&
           !(inode->flags & EXT4_INODE_FLAG_CASEFOLD);
}

int dx_find(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t* ino, uint8_t* type, bool* fallback)
{
    ext4_fs* fs = dir->fs;
    *fallback = false;
    Path p;
    if (!load_root(dir, p)) {
        *fallback = true;
        return EXT4_ERR_IO;
    }
    uint32_t h = 0;
    int rc = name_hash(fs, p.version, name, len, &h);
    if (rc != EOK) return rc;
    if (!descend(dir, p, h)) {
        *fallback = true;
        return EXT4_ERR_IO;
    }
    Bytes blk(fs->block_size);
    for (uint32_t guard = 0; guard <= p.nblocks; ++guard) {
        uint32_t leaf = leaf_of(p);
        if (leaf == 0 || leaf >= p.nblocks) return EXT4_ERR_IO;
        rc = dir_load_block(dir, leaf, blk.data());
        if (rc != EOK) return rc;
        Dirent de{};
        long off = dir_block_find(fs, blk.data(), name, len, &de);
        if (off == -2) return EXT4_ERR_IO;
        if (off >= 0) {
            if (ino) *ino = de.inode;
            if (type) *type = de.type;
            return EOK;
        }
        // Continue into the next leaf only while its index hash says it may hold
        // names of the same hash.
        uint32_t nh = 0;
        Node& deep = p.nodes[p.levels];
        if (deep.idx + 1 < deep.count()) {
            deep.idx++;
            nh = deep.hash(deep.idx);
        } else if (p.levels == 1 && p.nodes[0].idx + 1 < p.nodes[0].count()) {
            p.nodes[0].idx++;
            nh = p.nodes[0].hash(p.nodes[0].idx);
            if ((nh & ~1u) != h) return EXT4_ERR_NOENT;
            if (!load_node(dir, p, p.nodes[0].block(p.nodes[0].idx))) return EXT4_ERR_IO;
            p.nodes[1].idx = 0;
        } else {
            return EXT4_ERR_NOENT;
        }
        if ((nh & ~1u) != h) return EXT4_ERR_NOENT;
    }
    return EXT4_ERR_IO;
}

int dx_add(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t ino, uint8_t type, bool* fallback)
{
    ext4_fs* fs = dir->fs;
    *fallback = false;
    Bytes blk(fs->block_size);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Path p;
        if (!load_root(dir, p)) {
            *fallback = true;
            return EXT4_ERR_IO;
        }
        uint32_t h = 0;
        int rc = name_hash(fs, p.version, name, len, &h);
        if (rc != EOK) return rc;
        if (!descend(dir, p, h)) {
            *fallback = true;
            return EXT4_ERR_IO;
        }
        uint32_t leaf = leaf_of(p);
        if (leaf == 0 || leaf >= p.nblocks) return EXT4_ERR_IO;
        uint64_t pb = 0;
        rc = dir_load_block(dir, leaf, blk.data(), &pb);
        if (rc != EOK) return rc;
        if (dir_block_insert(fs, blk.data(), name, len, ino, type)) return dir_store_leaf(dir, pb, blk.data());
        Node& parent = p.nodes[p.levels];
        if (parent.count() >= parent.limit()) {
            rc = grow_index(dir, p);
            if (rc != EOK) return rc;
            continue;
        }
        rc = split_leaf(dir, p);
        if (rc != EOK) return rc;
    }
    return EXT4_ERR_NOSPC;
}

} // namespace ext4kit

int ext4_dir_dx_init(ext4_inode_ref* dir, ext4_inode_ref* parent)
{
    if (!dir || !dir->fs || !parent) return EXT4_ERR_INVAL;
    ext4_fs* fs = dir->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (dir->inode.size != 0) return EXT4_ERR_EXIST;
    const uint32_t bs = fs->block_size;
    uint64_t root_pb = 0, leaf_pb = 0;
    uint32_t root_ib = 0, leaf_ib = 0;
    rc = ext4_fs_append_inode_dblk(dir, &root_pb, &root_ib);
    if (rc != EOK) return rc;
    rc = ext4_fs_append_inode_dblk(dir, &leaf_pb, &leaf_ib);
    if (rc != EOK) return rc;
    const uint8_t dtype = fs_has_filetype(fs) ? EXT4_DE_DIR : EXT4_DE_UNKNOWN;
    Bytes b(bs, 0);
    dirent_write(fs, b.data(), 0, dir->index, 12, ".", 1, dtype);
    dirent_write(fs, b.data(), 12, parent->index, bs - 12, "..", 2, dtype);
    uint8_t version = fs->sb.s_def_hash_version;
    if (version > 5) version = EXT2_HTREE_HALF_MD4;
    b[0x1C] = static_cast<uint8_t>(version % 3);
    b[0x1D] = 8;
    b[0x1E] = 0;
    b[0x1F] = 0;
    le::Put16(b.data() + 0x20, static_cast<uint16_t>(root_limit(fs)));
    le::Put16(b.data() + 0x22, 1);
    le::Put32(b.data() + 0x24, leaf_ib);
    rc = store_index(dir, root_pb, b.data(), kRootBase);
    if (rc != EOK) return rc;
    dir_init_leaf(fs, b.data());
    rc = dir_store_leaf(dir, leaf_pb, b.data());
    if (rc != EOK) return rc;
    dir->inode.flags |= EXT4_INODE_FLAG_INDEX;
    dir->dirty = true;
    return EOK;
}
