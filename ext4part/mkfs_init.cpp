// Second half of the file-system creation: the kit opens the new file system
// and builds the groups, the reserved inodes, the root directory with
// lost+found, and the journal.
#include <cstring>

#include "ext4part/ext3_partition.h"

namespace {

constexpr std::uint32_t kLostAndFoundInode = 11;
constexpr std::uint32_t kDirectoryMode = 0x41FF;
constexpr std::uint32_t kJournalMode = 0x8180;

}  // namespace

std::int32_t CExt3Partition::InitialiseFileSystem() {
  ReportProgress(100);
  int rc = InitialiseGroups();
  if (rc != EXT4_ERR_OK) return rc;
  ReportProgress(900);
  rc = AllocateReservedInodes();
  if (rc != EXT4_ERR_OK) return rc;
  rc = CreateRootDirectories();
  if (rc != EXT4_ERR_OK) return rc;
  ReportProgress(950);
  if (m_MkfsInfo.WithJournal) rc = CreateJournal();
  return rc;
}

// Taking and releasing each group makes the kit build its bitmaps and zero
// its inode table.
std::int32_t CExt3Partition::InitialiseGroups() {
  const std::uint32_t count = ext4_block_group_cnt(&m_Fs.sb);
  for (std::uint32_t i = 0; i < count; ++i) {
    ext4_block_group_ref ref{};
    int rc = ext4_fs_get_block_group_ref(&m_Fs, i, &ref);
    if (rc != EXT4_ERR_OK) return rc;
    rc = ext4_fs_put_block_group_ref(&ref);
    if (rc != EXT4_ERR_OK) return rc;
    ReportProgress(static_cast<std::int32_t>(100 + 800ull * i / count));
  }
  return EXT4_ERR_OK;
}

std::int32_t CExt3Partition::AllocateReservedInodes() {
  for (std::uint32_t k = 1; k <= kLostAndFoundInode; ++k) {
    const bool directory = k == EXT4_INODE_ROOT_INDEX || k == kLostAndFoundInode;
    ext4_inode_ref ref{};
    int rc = ext4_fs_alloc_inode(&m_Fs, &ref, directory ? EXT4_DE_DIR : EXT4_DE_REG_FILE);
    if (rc != EXT4_ERR_OK) return rc;
    ext4_inode_set_mode(&m_Fs.sb, &ref.inode, 0);
    // Only the directories keep the allocation's time stamps; the journal gets its own.
    if (!directory) ext4_inode_stamp(&ref.inode, EXT4_STAMP_ALL, {0, 0});
    ref.dirty = true;
    // On a fresh file system the k-th allocation must be inode k; anything
    // else would leave the root or the journal in the wrong place.
    const bool expected = ref.index == k;
    rc = ext4_fs_put_inode_ref(&ref);
    if (rc != EXT4_ERR_OK) return rc;
    if (!expected) return EXT4_ERR_IO;
  }
  return EXT4_ERR_OK;
}

std::int32_t CExt3Partition::CreateRootDirectories() {
  ext4_inode_ref root{};
  ext4_inode_ref lostFound{};
  int rc = ext4_fs_get_inode_ref(&m_Fs, EXT4_INODE_ROOT_INDEX, &root);
  if (rc != EXT4_ERR_OK) return rc;
  rc = ext4_fs_get_inode_ref(&m_Fs, kLostAndFoundInode, &lostFound);
  if (rc != EXT4_ERR_OK) {
    (void)ext4_fs_put_inode_ref(&root);
    return rc;
  }

  ext4_inode_set_mode(&m_Fs.sb, &lostFound.inode, kDirectoryMode);
  ext4_inode_set_mode(&m_Fs.sb, &root.inode, kDirectoryMode);
  rc = ext4_dir_dx_init(&root, &root);
  if (rc == EXT4_ERR_OK) rc = ext4_dir_dx_init(&lostFound, &root);
  if (rc == EXT4_ERR_OK) {
    ext4_inode_set_flag(&root.inode, EXT4_INODE_FLAG_INDEX);
    ext4_inode_set_flag(&lostFound.inode, EXT4_INODE_FLAG_INDEX);
    rc = ext4_dir_add_entry(&root, "lost+found", 10, &lostFound);
  }
  if (rc == EXT4_ERR_OK) {
    ext4_inode_set_links_cnt(&root.inode, 3);
    ext4_inode_set_links_cnt(&lostFound.inode, 2);
    root.dirty = true;
    lostFound.dirty = true;
  }

  const int lostFoundRc = ext4_fs_put_inode_ref(&lostFound);
  const int rootRc = ext4_fs_put_inode_ref(&root);
  if (rc != EXT4_ERR_OK) return rc;
  return lostFoundRc != EXT4_ERR_OK ? lostFoundRc : rootRc;
}

std::int32_t CExt3Partition::CreateJournal() {
  ext4_inode_ref journal{};
  int rc = ext4_fs_get_inode_ref(&m_Fs, EXT4_INODE_JOURNAL, &journal);
  if (rc != EXT4_ERR_OK) return rc;

  ext4_inode_set_mode(&m_Fs.sb, &journal.inode, kJournalMode);
  ext4_inode_set_links_cnt(&journal.inode, 1);
  ext4_inode_stamp(&journal.inode, EXT4_STAMP_ALL, ext4_clock_now());
  journal.dirty = true;

  std::uint64_t count = ext4_inode_get_blocks_count(&m_Fs.sb, &journal.inode);
  while (rc == EXT4_ERR_OK && count < m_MkfsInfo.JournalBlocks) {
    ++count;
    std::uint64_t physical = 0;
    std::uint32_t logical = 0;
    rc = ext4_fs_append_inode_dblk(&journal, &physical, &logical);
    if (rc != EXT4_ERR_OK || logical != 0) continue;
    ext4_block block{};
    rc = ext4_block_get(&m_BlockDev, &block, physical);
    if (rc != EXT4_ERR_OK) continue;
    ext4_journal_sb_make(block.data, m_MkfsInfo.BlockSize, m_MkfsInfo.JournalBlocks, nullptr);
    ext4_block_set_dirty(&block);
    rc = ext4_block_set(&m_BlockDev, &block);
  }

  if (rc == EXT4_ERR_OK) {
    // A copy of the journal inode's map, for when inode 8 is damaged.
    for (std::uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) m_Fs.sb.s_jnl_blocks[i] = journal.inode.blocks_map[i];
    m_Fs.sb.s_jnl_blocks[15] = static_cast<std::uint32_t>(journal.inode.size >> 32);
    m_Fs.sb.s_jnl_blocks[16] = static_cast<std::uint32_t>(journal.inode.size);
  }
  const int putRc = ext4_fs_put_inode_ref(&journal);
  return rc != EXT4_ERR_OK ? rc : putRc;
}
