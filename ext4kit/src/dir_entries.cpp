// Adding, finding and removing a name in a directory: through the hashed index where
// the directory has a usable one, in the linear form otherwise. Above both forms.
#include "csum.h"
#include "inline_data.h"
#include "internal.h"

using namespace ext4kit;

namespace {

bool name_ok(const char* name, uint32_t len)
{
    if (!name || len == 0 || len > EXT4_DIRECTORY_FILENAME_LEN) return false;
    return true;
}

// A directory whose entries changed was modified, as any file system records it.
int touched(ext4_inode_ref* dir, int rc)
{
    if (rc == EOK) inode_touch(dir, EXT4_STAMP_MTIME | EXT4_STAMP_CTIME);
    return rc;
}

} // namespace

int ext4_dir_find_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len, uint32_t* inode,
                        uint8_t* file_type)
{
    if (!parent || !parent->fs || !name_ok(name, name_len)) return EXT4_ERR_INVAL;
    if (!ext4_inode_is_type(&parent->fs->sb, &parent->inode, EXT4_INODE_MODE_DIRECTORY)) return EXT4_ERR_NOTDIR;
    if (parent->inode.flags & EXT4_INODE_FLAG_INLINE_DATA) {
        std::vector<InlineEntry> entries;
        int rc = inline_dir_entries(parent, &entries);
        if (rc != EOK) return rc;
        for (const InlineEntry& e : entries) {
            if (e.name.size() != name_len || e.name.compare(0, name_len, name, name_len) != 0) continue;
            if (inode) *inode = e.inode;
            if (file_type) *file_type = e.type;
            return EOK;
        }
        return EXT4_ERR_NOENT;
    }
    if (dx_usable(parent->fs, &parent->inode)) {
        bool fallback = false;
        int rc = dx_find(parent, name, name_len, inode, file_type, &fallback);
        if (!fallback) return rc;
    }
    return dir_linear_find(parent, name, name_len, inode, file_type);
}

int ext4_dir_add_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len, ext4_inode_ref* child)
{
    if (!parent || !parent->fs || !child || !name_ok(name, name_len)) return EXT4_ERR_INVAL;
    ext4_fs* fs = parent->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (!ext4_inode_is_type(&fs->sb, &parent->inode, EXT4_INODE_MODE_DIRECTORY)) return EXT4_ERR_NOTDIR;
    uint8_t type = fs_has_filetype(fs) ? mode_to_file_type(child->inode.mode) : EXT4_DE_UNKNOWN;
    if (dx_usable(fs, &parent->inode)) {
        bool fallback = false;
        rc = dx_add(parent, name, name_len, child->index, type, &fallback);
        // The linear form would write over the index root, whose checksum tail is not
        // a leaf's: such a directory stays as it is.
        if (!fallback || fs_has_csum(fs)) return touched(parent, rc);
    }
    return touched(parent, dir_linear_add(parent, name, name_len, child->index, type));
}

int ext4_dir_remove_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len)
{
    if (!parent || !parent->fs || !name_ok(name, name_len)) return EXT4_ERR_INVAL;
    ext4_fs* fs = parent->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    uint32_t n = 0;
    rc = dir_block_count(parent, &n);
    if (rc != EOK) return rc;
    Bytes blk(fs->block_size);
    // Entries are removed where they stand; the index never shrinks, so any block may
    // hold the name.
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t pb = 0;
        rc = dir_load_block(parent, i, blk.data(), &pb);
        if (rc != EOK) return rc;
        bool removed = false;
        rc = dir_block_remove(fs, blk.data(), name, name_len, &removed);
        if (rc != EOK) return rc;
        if (removed) return touched(parent, dir_store_leaf(parent, pb, blk.data()));
    }
    return EXT4_ERR_NOENT;
}
