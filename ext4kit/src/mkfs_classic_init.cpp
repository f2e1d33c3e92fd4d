// Second half of the classic set's creation: the kit opens the new file system
// and builds the groups, the reserved inodes, the root directory with
// lost+found, and the journal.
#include "mkfs.h"

using namespace ext4kit;

namespace {

constexpr uint32_t kLostAndFoundInode = 11;
constexpr uint32_t kDirectoryMode = 0x41FF;
constexpr uint32_t kJournalMode = 0x8180;

// Taking and releasing each group makes the kit build its bitmaps and zero
// its inode table.
int initialise_groups(ClassicMkfs& m)
{
    const uint32_t count = ext4_block_group_cnt(&m.fs.sb);
    for (uint32_t i = 0; i < count; ++i) {
        ext4_block_group_ref ref{};
        int rc = ext4_fs_get_block_group_ref(&m.fs, i, &ref);
        if (rc != EOK) return rc;
        rc = ext4_fs_put_block_group_ref(&ref);
        if (rc != EOK) return rc;
        m.progress(static_cast<int32_t>(100 + 800ull * i / count));
    }
    return EOK;
}

int allocate_reserved_inodes(ClassicMkfs& m)
{
    for (uint32_t k = 1; k <= kLostAndFoundInode; ++k) {
        const bool directory = k == EXT4_INODE_ROOT_INDEX || k == kLostAndFoundInode;
        ext4_inode_ref ref{};
        int rc = ext4_fs_alloc_inode(&m.fs, &ref, directory ? EXT4_DE_DIR : EXT4_DE_REG_FILE);
        if (rc != EOK) return rc;
        ext4_inode_set_mode(&m.fs.sb, &ref.inode, 0);
        // Only the directories keep the allocation's time stamps; the journal gets its own.
        if (!directory) ext4_inode_stamp(&ref.inode, EXT4_STAMP_ALL, {0, 0});
        ref.dirty = true;
        // On a fresh file system the k-th allocation must be inode k; anything
        // else would leave the root or the journal in the wrong place.
        const bool expected = ref.index == k;
        rc = ext4_fs_put_inode_ref(&ref);
        if (rc != EOK) return rc;
        if (!expected) return EXT4_ERR_IO;
    }
    return EOK;
}

int create_root_directories(ClassicMkfs& m)
{
    ext4_inode_ref root{};
    ext4_inode_ref lost_found{};
    int rc = ext4_fs_get_inode_ref(&m.fs, EXT4_INODE_ROOT_INDEX, &root);
    if (rc != EOK) return rc;
    rc = ext4_fs_get_inode_ref(&m.fs, kLostAndFoundInode, &lost_found);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&root);
        return rc;
    }

    ext4_inode_set_mode(&m.fs.sb, &lost_found.inode, kDirectoryMode);
    ext4_inode_set_mode(&m.fs.sb, &root.inode, kDirectoryMode);
    rc = ext4_dir_dx_init(&root, &root);
    if (rc == EOK) rc = ext4_dir_dx_init(&lost_found, &root);
    if (rc == EOK) {
        ext4_inode_set_flag(&root.inode, EXT4_INODE_FLAG_INDEX);
        ext4_inode_set_flag(&lost_found.inode, EXT4_INODE_FLAG_INDEX);
        rc = ext4_dir_add_entry(&root, "lost+found", 10, &lost_found);
    }
    if (rc == EOK) {
        ext4_inode_set_links_cnt(&root.inode, 3);
        ext4_inode_set_links_cnt(&lost_found.inode, 2);
        root.dirty = true;
        lost_found.dirty = true;
    }

    const int lost_found_rc = ext4_fs_put_inode_ref(&lost_found);
    const int root_rc = ext4_fs_put_inode_ref(&root);
    if (rc != EOK) return rc;
    return lost_found_rc != EOK ? lost_found_rc : root_rc;
}

int create_journal(ClassicMkfs& m)
{
    const ext4_mkfs_info& info = *m.info;
    ext4_inode_ref journal{};
    int rc = ext4_fs_get_inode_ref(&m.fs, EXT4_INODE_JOURNAL, &journal);
    if (rc != EOK) return rc;

    ext4_inode_set_mode(&m.fs.sb, &journal.inode, kJournalMode);
    ext4_inode_set_links_cnt(&journal.inode, 1);
    ext4_inode_stamp(&journal.inode, EXT4_STAMP_ALL, ext4_clock_now());
    journal.dirty = true;

    uint64_t count = ext4_inode_get_blocks_count(&m.fs.sb, &journal.inode);
    while (rc == EOK && count < info.journal_blocks) {
        ++count;
        uint64_t physical = 0;
        uint32_t logical = 0;
        rc = ext4_fs_append_inode_dblk(&journal, &physical, &logical);
        if (rc != EOK || logical != 0) continue;
        ext4_block block{};
        rc = ext4_block_get(m.bdev, &block, physical);
        if (rc != EOK) continue;
        ext4_journal_sb_make(block.data, info.block_size, info.journal_blocks, nullptr);
        ext4_block_set_dirty(&block);
        rc = ext4_block_set(m.bdev, &block);
    }

    if (rc == EOK) {
        // A copy of the journal inode's map, for when inode 8 is damaged.
        for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) m.fs.sb.s_jnl_blocks[i] = journal.inode.blocks_map[i];
        m.fs.sb.s_jnl_blocks[15] = static_cast<uint32_t>(journal.inode.size >> 32);
        m.fs.sb.s_jnl_blocks[16] = static_cast<uint32_t>(journal.inode.size);
    }
    const int put_rc = ext4_fs_put_inode_ref(&journal);
    return rc != EOK ? rc : put_rc;
}

} // namespace

int ext4kit::classic_initialise(ClassicMkfs& m)
{
    m.progress(100);
    int rc = initialise_groups(m);
    if (rc != EOK) return rc;
    m.progress(900);
    rc = allocate_reserved_inodes(m);
    if (rc != EOK) return rc;
    rc = create_root_directories(m);
    if (rc != EOK) return rc;
    m.progress(950);
    if ((m.info->feature_compat & EXT4_FCOM_HAS_JOURNAL) != 0) rc = create_journal(m);
    return rc;
}
