// Values of extended attributes kept in inodes of their own. Such a value inode counts
// the inodes and attribute blocks whose entries name it; it goes with the last of them.
#include "ea_inode.h"

#include "le.h"

namespace ext4kit {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000u;
constexpr uint32_t kEntryHead = 16;

// The 64-bit count is split over fields a value inode has no other use for.
uint64_t ea_refcount(const ext4_inode& in) { return (static_cast<uint64_t>(in.ctime) << 32) | in.osd1; }
void set_ea_refcount(ext4_inode* in, uint64_t n)
{
    in->ctime = static_cast<uint32_t>(n >> 32);
    in->osd1 = static_cast<uint32_t>(n);
}

int release_one(ext4_fs* fs, uint32_t ino)
{
    if (ino == 0 || ino > fs->sb.s_inodes_count) return EXT4_ERR_IO;
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    const uint64_t count = ea_refcount(ref.inode);
    // An inode that is not a value inode, or one nothing counts, is left alone: freeing
    // it could take a file away.
    if (!(ref.inode.flags & EXT4_INODE_FLAG_EA_INODE) || ref.inode.links_count == 0 || count == 0) {
        (void)ext4_fs_put_inode_ref(&ref);
        return EXT4_ERR_IO;
    }
    set_ea_refcount(&ref.inode, count - 1);
    ref.dirty = true;
    if (count == 1) {
        ref.inode.links_count = 0;
        rc = ext4_fs_free_inode(&ref);
    }
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

} // namespace

void xattr_value_inodes(const uint8_t* entries, const uint8_t* end, std::vector<uint32_t>* out)
{
    for (const uint8_t* e = entries; e + 4 <= end && le32(e) != 0;) {
        if (e + kEntryHead > end) return;
        const uint32_t name_len = e[0];
        const uint32_t value_inum = le32(e + 4);
        if (e + kEntryHead + name_len > end) return;
        if (value_inum != 0) out->push_back(value_inum);
        e += (kEntryHead + name_len + 3) & ~3u;
    }
}

void xattr_block_value_inodes(const uint8_t* blk, uint32_t block_size, std::vector<uint32_t>* out)
{
    if (block_size < 32 || le32(blk) != kXattrMagic) return;
    xattr_value_inodes(blk + 32, blk + block_size, out);
}

int inode_value_inodes(ext4_fs* fs, uint32_t ino, std::vector<uint32_t>* out)
{
    if (fs->inode_size <= 128) return EOK;
    uint64_t blk = 0;
    uint32_t off = 0;
    int rc = inode_location(fs, ino, &blk, &off, nullptr);
    if (rc != EOK) return rc;
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    const uint8_t* rec = b.data + off;
    const uint32_t start = 128u + le16(rec + 0x80);
    if (start + 4 <= fs->inode_size && le32(rec + start) == kXattrMagic)
        xattr_value_inodes(rec + start + 4, rec + fs->inode_size, out);
    return ext4_block_set(fs->bdev, &b);
}

int release_value_inodes(ext4_fs* fs, const std::vector<uint32_t>& inodes)
{
    int first_err = EOK;
    for (uint32_t ino : inodes) {
        int rc = release_one(fs, ino);
        if (rc != EOK && first_err == EOK) first_err = rc;
    }
    return first_err;
}

} // namespace ext4kit
