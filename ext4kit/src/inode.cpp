// Inode records: accessors, decoding/encoding, references.
#include "csum.h"
#include "internal.h"
#include "protocol/le.h"

#include <cstring>

using namespace ext4kit;

void ext4_inode_set_mode(const ext4_sblock*, ext4_inode* inode, uint32_t mode)
{
    inode->mode = static_cast<uint16_t>(mode);
}
void ext4_inode_set_links_cnt(ext4_inode* inode, uint16_t cnt) { inode->links_count = cnt; }

uint64_t ext4_inode_get_size(const ext4_sblock*, const ext4_inode* inode) { return inode->size; }
void ext4_inode_set_flag(ext4_inode* inode, uint32_t f) { inode->flags |= f; }

uint64_t ext4_inode_get_blocks_count(const ext4_sblock* sb, const ext4_inode* inode)
{
    if (!(sb->s_feature_ro_compat & EXT4_FRO_COM_HUGE_FILE)) return inode->blocks & 0xFFFFFFFFull;
    uint64_t v = inode->blocks & 0xFFFFFFFFFFFFull;
    if (inode->flags & EXT4_INODE_FLAG_HUGE_FILE) v *= ext4_sb_get_block_size(sb) / 512;
    return v;
}

bool ext4_inode_is_type(const ext4_sblock*, const ext4_inode* inode, uint32_t type)
{
    return (inode->mode & EXT4_INODE_MODE_TYPE_MASK) == type;
}

namespace {

void decode_inode(const uint8_t* p, uint32_t isz, ext4_inode* in)
{
    std::memset(in, 0, sizeof(*in));
    in->mode = le::Get16(p + 0x00);
    in->uid = le::Get16(p + 0x02) | (static_cast<uint32_t>(le::Get16(p + 0x78)) << 16);
    in->size = le::Get32(p + 0x04) | (static_cast<uint64_t>(le::Get32(p + 0x6C)) << 32);
    in->atime = le::Get32(p + 0x08);
    in->ctime = le::Get32(p + 0x0C);
    in->mtime = le::Get32(p + 0x10);
    in->dtime = le::Get32(p + 0x14);
    in->gid = le::Get16(p + 0x18) | (static_cast<uint32_t>(le::Get16(p + 0x7A)) << 16);
    in->links_count = le::Get16(p + 0x1A);
    in->blocks = le::Get32(p + 0x1C) | (static_cast<uint64_t>(le::Get16(p + 0x74)) << 32);
    in->flags = le::Get32(p + 0x20);
    in->osd1 = le::Get32(p + 0x24);
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) in->blocks_map[i] = le::Get32(p + 0x28 + 4 * i);
    in->generation = le::Get32(p + 0x64);
    in->file_acl = le::Get32(p + 0x68) | (static_cast<uint64_t>(le::Get16(p + 0x76)) << 32);
    in->obso_faddr = le::Get32(p + 0x70);
    in->checksum_lo = le::Get16(p + 0x7C);
    in->osd2_reserved = le::Get16(p + 0x7E);
    if (isz <= 128) return;
    in->extra_isize = le::Get16(p + 0x80);
    uint32_t end = 128u + in->extra_isize;
    if (end > isz) end = isz;
    auto has = [&](uint32_t off, uint32_t len) { return off + len <= end; };
    if (has(0x82, 2)) in->checksum_hi = le::Get16(p + 0x82);
    if (has(0x84, 4)) in->ctime_extra = le::Get32(p + 0x84);
    if (has(0x88, 4)) in->mtime_extra = le::Get32(p + 0x88);
    if (has(0x8C, 4)) in->atime_extra = le::Get32(p + 0x8C);
    if (has(0x90, 4)) in->crtime = le::Get32(p + 0x90);
    if (has(0x94, 4)) in->crtime_extra = le::Get32(p + 0x94);
    if (has(0x98, 4)) in->version_hi = le::Get32(p + 0x98);
    if (has(0x9C, 4)) in->projid = le::Get32(p + 0x9C);
}

void encode_inode(uint8_t* p, uint32_t isz, const ext4_inode* in)
{
    le::Put16(p + 0x00, in->mode);
    le::Put16(p + 0x02, static_cast<uint16_t>(in->uid));
    le::Put32(p + 0x04, static_cast<uint32_t>(in->size));
    le::Put32(p + 0x08, in->atime);
    le::Put32(p + 0x0C, in->ctime);
    le::Put32(p + 0x10, in->mtime);
    le::Put32(p + 0x14, in->dtime);
    le::Put16(p + 0x18, static_cast<uint16_t>(in->gid));
    le::Put16(p + 0x1A, in->links_count);
    le::Put32(p + 0x1C, static_cast<uint32_t>(in->blocks));
    le::Put32(p + 0x20, in->flags);
    le::Put32(p + 0x24, in->osd1);
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) le::Put32(p + 0x28 + 4 * i, in->blocks_map[i]);
    le::Put32(p + 0x64, in->generation);
    le::Put32(p + 0x68, static_cast<uint32_t>(in->file_acl));
    le::Put32(p + 0x6C, static_cast<uint32_t>(in->size >> 32));
    le::Put32(p + 0x70, in->obso_faddr);
    le::Put16(p + 0x74, static_cast<uint16_t>(in->blocks >> 32));
    le::Put16(p + 0x76, static_cast<uint16_t>(in->file_acl >> 32));
    le::Put16(p + 0x78, static_cast<uint16_t>(in->uid >> 16));
    le::Put16(p + 0x7A, static_cast<uint16_t>(in->gid >> 16));
    le::Put16(p + 0x7C, in->checksum_lo);
    le::Put16(p + 0x7E, in->osd2_reserved);
    if (isz <= 128) return;
    le::Put16(p + 0x80, in->extra_isize);
    uint32_t end = 128u + in->extra_isize;
    if (end > isz) end = isz;
    auto has = [&](uint32_t off, uint32_t len) { return off + len <= end; };
    if (has(0x82, 2)) le::Put16(p + 0x82, in->checksum_hi);
    if (has(0x84, 4)) le::Put32(p + 0x84, in->ctime_extra);
    if (has(0x88, 4)) le::Put32(p + 0x88, in->mtime_extra);
    if (has(0x8C, 4)) le::Put32(p + 0x8C, in->atime_extra);
    if (has(0x90, 4)) le::Put32(p + 0x90, in->crtime);
    if (has(0x94, 4)) le::Put32(p + 0x94, in->crtime_extra);
    if (has(0x98, 4)) le::Put32(p + 0x98, in->version_hi);
    if (has(0x9C, 4)) le::Put32(p + 0x9C, in->projid);
}

} // namespace

namespace ext4kit {

// Block and byte offset of an inode record.
int inode_location(ext4_fs* fs, uint32_t index, uint64_t* blk, uint32_t* off, bool* uninit)
{
    if (index == 0 || index > fs->sb.s_inodes_count) return EXT4_ERR_IO;
    uint32_t ipg = fs->sb.s_inodes_per_group;
    uint32_t g = (index - 1) / ipg;
    uint32_t i = (index - 1) % ipg;
    ext4_bgroup bg{};
    int rc = fs_read_desc(fs, g, &bg);
    if (rc != EOK) return rc;
    uint64_t byte = static_cast<uint64_t>(i) * fs->inode_size;
    *blk = bg.inode_table + byte / fs->block_size;
    *off = static_cast<uint32_t>(byte % fs->block_size);
    if (uninit) *uninit = (bg.flags & EXT4_BLOCK_GROUP_INODE_UNINIT) != 0;
    return EOK;
}

void inode_init_extents(ext4_inode* inode)
{
    uint8_t root[60] = {};
    le::Put16(root, 0xF30A);
    le::Put16(root + 2, 0); // entries
    le::Put16(root + 4, 4); // room in the inode
    le::Put16(root + 6, 0); // depth
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) inode->blocks_map[i] = le::Get32(root + 4 * i);
    inode->flags |= EXT4_INODE_FLAG_EXTENTS;
}

void inode_add_blocks(ext4_inode_ref* ref, int64_t fs_blocks)
{
    const ext4_fs* fs = ref->fs;
    const bool huge = (fs->sb.s_feature_ro_compat & EXT4_FRO_COM_HUGE_FILE) != 0;
    // Counted in file-system blocks only by inodes that say so; 512-byte units
    // otherwise, 48 bits wide with huge_file, 32 without.
    const int64_t unit = (huge && (ref->inode.flags & EXT4_INODE_FLAG_HUGE_FILE)) ? 1 : fs->block_size / 512;
    const uint64_t mask = huge ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull;
    int64_t v = static_cast<int64_t>(ref->inode.blocks & mask) + fs_blocks * unit;
    ref->inode.blocks = v < 0 ? 0 : static_cast<uint64_t>(v) & mask;
    ref->dirty = true;
}

int inode_zero_record(ext4_fs* fs, uint32_t index)
{
    uint64_t blk = 0;
    uint32_t off = 0;
    int rc = inode_location(fs, index, &blk, &off, nullptr);
    if (rc != EOK) return rc;
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    std::memset(b.data + off, 0, fs->inode_size);
    ext4_bcache_set_dirty(b.buf);
    return ext4_block_set(fs->bdev, &b);
}

} // namespace ext4kit

int ext4_fs_get_inode_ref(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref)
{
    if (!fs || !ref) return EXT4_ERR_INVAL;
    std::memset(static_cast<void*>(ref), 0, sizeof(*ref));
    uint64_t blk = 0;
    uint32_t off = 0;
    bool uninit = false;
    int rc = inode_location(fs, index, &blk, &off, &uninit);
    if (rc != EOK) return rc;
    ref->fs = fs;
    ref->index = index;
    if (uninit) return EOK; // never-used table: every inode is empty
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    decode_inode(b.data + off, fs->inode_size, &ref->inode);
    const bool csum_ok = inode_csum_ok(fs, index, b.data + off);
    rc = ext4_block_set(fs->bdev, &b);
    if (rc == EOK && !csum_ok) rc = EXT4_ERR_IO;
    return rc;
}

int ext4_fs_put_inode_ref(ext4_inode_ref* ref)
{
    if (!ref || !ref->fs) return EXT4_ERR_INVAL;
    ext4_fs* fs = ref->fs;
    int rc = EOK;
    if (ref->dirty) {
        rc = fs_check_writable(fs);
        uint64_t blk = 0;
        uint32_t off = 0;
        if (rc == EOK) rc = inode_location(fs, ref->index, &blk, &off, nullptr);
        ext4_block b{};
        if (rc == EOK) rc = ext4_block_get(fs->bdev, &b, blk);
        if (rc == EOK) {
            encode_inode(b.data + off, fs->inode_size, &ref->inode);
            inode_seal(fs, ref->index, b.data + off);
            ext4_bcache_set_dirty(b.buf);
            rc = ext4_block_set(fs->bdev, &b);
        }
    }
    ref->dirty = false;
    ref->fs = nullptr;
    return rc;
}
