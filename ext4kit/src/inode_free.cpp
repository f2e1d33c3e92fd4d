// Freeing an inode: its blocks, its hold on an extended-attribute block, its record
// and its bit. It sits above the block map and the allocator, which both serve it.
#include "csum.h"
#include "ea_inode.h"
#include "internal.h"
#include "le.h"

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
    if (le32(b.data) == 0xEA020000u) {
        uint32_t refs = le32(b.data + 4);
        if (refs > 1) {
            put32(b.data + 4, refs - 1);
            xattr_block_seal(fs, blk, b.data);
            ext4_bcache_set_dirty(b.buf);
            free_it = false;
        }
    }
    rc = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    return free_it ? ext4_balloc_free_blocks(fs, blk, 1) : EOK;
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
