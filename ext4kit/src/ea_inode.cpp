// Values of extended attributes kept in inodes of their own: which inodes the
// attribute entries of an inode or an attribute block name.
#include "ea_inode.h"

#include "protocol/le.h"

namespace ext4kit {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000u;
constexpr uint32_t kEntryHead = 16;

} // namespace

void xattr_value_inodes(const uint8_t* entries, const uint8_t* end, std::vector<uint32_t>* out)
{
    for (const uint8_t* e = entries; e + 4 <= end && le::Get32(e) != 0;) {
        if (e + kEntryHead > end) return;
        const uint32_t name_len = e[0];
        const uint32_t value_inum = le::Get32(e + 4);
        if (e + kEntryHead + name_len > end) return;
        if (value_inum != 0) out->push_back(value_inum);
        e += (kEntryHead + name_len + 3) & ~3u;
    }
}

void xattr_block_value_inodes(const uint8_t* blk, uint32_t block_size, std::vector<uint32_t>* out)
{
    if (block_size < 32 || le::Get32(blk) != kXattrMagic) return;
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
    const uint32_t start = 128u + le::Get16(rec + 0x80);
    if (start + 4 <= fs->inode_size && le::Get32(rec + start) == kXattrMagic)
        xattr_value_inodes(rec + start + 4, rec + fs->inode_size, out);
    return ext4_block_set(fs->bdev, &b);
}

} // namespace ext4kit
