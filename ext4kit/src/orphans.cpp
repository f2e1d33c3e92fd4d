// The orphan list: inodes that were open when the system using the file system
// stopped, deleted (no name left) or being cut short. The superblock names the first,
// each inode's dtime the next.
#include "journal.h"

#include <set>

using namespace ext4kit;

namespace ext4kit::jbd2 {

// An inode that may be on the list: a number past the reserved ones whose bitmap bit
// is set and whose record is not empty.
int orphan_usable(ext4_fs* fs, uint32_t ino, bool* usable)
{
    *usable = false;
    const uint32_t first_ino = fs->sb.s_rev_level == 0 ? 11 : fs->sb.s_first_ino;
    if (ino < first_ino || ino > fs->sb.s_inodes_count) return EOK;
    const uint32_t ipg = fs->sb.s_inodes_per_group;
    ext4_bgroup bg{};
    int rc = fs_read_desc(fs, (ino - 1) / ipg, &bg);
    if (rc != EOK) return rc;
    if (bg.flags & EXT4_BLOCK_GROUP_INODE_UNINIT) return EOK;
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, bg.inode_bitmap);
    if (rc != EOK) return rc;
    const uint32_t i = (ino - 1) % ipg;
    *usable = (b.data[i / 8] >> (i % 8)) & 1u;
    return ext4_block_set(fs->bdev, &b);
}

int release_orphan_inode(ext4_inode_ref* ref)
{
    if (ref->inode.links_count == 0) return ext4_fs_free_inode(ref);
    ref->inode.dtime = 0;
    ref->dirty = true;
    return ext4_fs_truncate_inode(ref, ref->inode.size);
}

int release_orphans(ext4_fs* fs)
{
    std::set<uint32_t> seen;
    while (fs->sb.s_last_orphan != 0) {
        const uint32_t ino = fs->sb.s_last_orphan;
        bool usable = false;
        int rc = orphan_usable(fs, ino, &usable);
        if (rc != EOK) return rc;
        ext4_inode_ref ref{};
        if (usable && seen.insert(ino).second) {
            rc = ext4_fs_get_inode_ref(fs, ino, &ref);
            if (rc != EOK) return rc;
            if (ref.inode.mode == 0 || (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA))
                usable = false;
        } else {
            usable = false;
        }
        if (!usable) {
            // A list that leads nowhere ends here: what it still names cannot be found,
            // and a full check finds any inode left unattached.
            if (ref.fs) (void)ext4_fs_put_inode_ref(&ref);
            fs->sb.s_last_orphan = 0;
            break;
        }
        const uint32_t next = ref.inode.dtime;
        rc = release_orphan_inode(&ref);
        int rc2 = ext4_fs_put_inode_ref(&ref);
        if (rc == EOK) rc = rc2;
        if (rc != EOK) return rc;
        fs->sb.s_last_orphan = next;
    }
    return EOK;
}

} // namespace ext4kit::jbd2
