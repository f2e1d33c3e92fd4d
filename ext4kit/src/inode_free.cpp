// Freeing an inode: its blocks, its hold on an extended-attribute block and on the
// value inodes its attributes name, its record and its bit. It sits above the block
// map and the allocator, which both serve it.
#include "csum.h"
#include "ea_inode.h"
#include "internal.h"
#include "protocol/le.h"

#include <cstring>

using namespace ext4kit;

namespace {

// Drops the inode's hold on a shared extended-attribute block. Each holder of the block
// counts once on the value inodes the block names (as the kernel counts them, not
// once per block): those go into `value_inodes` whether the block stays or not.
int release_xattr_block(ext4_inode_ref* ref, std::vector<uint32_t>* value_inodes)
{
    ext4_fs* fs = ref->fs;
    uint64_t blk = ref->inode.file_acl;
    if (blk == 0) return EOK;
    ref->inode.file_acl = 0;
    ref->dirty = true;
    if (!fs_block_valid(fs, blk)) return EXT4_ERR_IO;
    ext4_block b{};
    int rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    bool free_it = true;
    xattr_block_value_inodes(b.data, fs->block_size, value_inodes);
    if (le::Get32(b.data) == 0xEA020000u) {
        uint32_t refs = le::Get32(b.data + 4);
        if (refs > 1) {
            le::Put32(b.data + 4, refs - 1);
            xattr_block_seal(fs, blk, b.data);
            ext4_bcache_set_dirty(b.buf);
            free_it = false;
        }
    }
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    return free_it ? ext4_balloc_free_blocks(fs, blk, 1) : EOK;
}

// A value inode counts the inodes and attribute-block holders whose entries name it,
// and goes with the last of them. The 64-bit count is split over fields a value inode
// has no other use for.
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

// Drops one reference on each named value inode. An inode that is not a counted value
// inode is left as it is (EXT4_ERR_IO).
int release_value_inodes(ext4_fs* fs, const std::vector<uint32_t>& inodes)
{
    int first_err = EOK;
    for (uint32_t ino : inodes) {
        int rc = release_one(fs, ino);
        if (rc != EOK && first_err == EOK) first_err = rc;
    }
    return first_err;
}

} // namespace

int ext4_fs_free_inode(ext4_inode_ref* ref)
{
    if (!ref || !ref->fs) return EXT4_ERR_INVAL;
    ext4_fs* fs = ref->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    bool is_dir = (ref->inode.mode & EXT4_INODE_MODE_TYPE_MASK) == EXT4_INODE_MODE_DIRECTORY;
    int first_err = EOK;
    if (!(ref->inode.flags & EXT4_INODE_FLAG_INLINE_DATA)) {
        rc = ext4_fs_truncate_inode(ref, 0);
        if (rc != EOK) first_err = rc;
    }
    // A value inode names no others; a damaged one that did must not lead the freeing
    // back to itself.
    std::vector<uint32_t> value_inodes;
    if (!(ref->inode.flags & EXT4_INODE_FLAG_EA_INODE)) {
        rc = inode_value_inodes(fs, ref->index, &value_inodes);
        if (rc != EOK && first_err == EOK) first_err = rc;
    }
    rc = release_xattr_block(ref, &value_inodes);
    if (rc != EOK && first_err == EOK) first_err = rc;
    if (ref->inode.flags & EXT4_INODE_FLAG_EA_INODE) value_inodes.clear();
    rc = inode_zero_record(fs, ref->index);
    if (rc != EOK) return rc;
    rc = fs_free_inode_bit(fs, ref->index, is_dir);
    std::memset(&ref->inode, 0, sizeof(ref->inode));
    ref->dirty = false;
    if (rc == EOK) {
        int rc2 = release_value_inodes(fs, value_inodes);
        if (rc2 != EOK && first_err == EOK) first_err = rc2;
    }
    if (first_err != EOK) return first_err;
    return rc;
}
