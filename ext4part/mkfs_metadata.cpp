// First half of the file-system creation: geometry, superblock copies,
// descriptor tables and empty bitmaps, written by the system itself.
#include <algorithm>
#include <cstring>

#include "ext4part/ext3_partition.h"
#include "ext4part/mkfs_layout.h"
#include "ext4part/work_buffer.h"

namespace {

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Fills one block through the cache without reading it first; `image` null
// gives a block of zeros.
int PutBlock(ext4_blockdev* bdev, std::uint64_t lba, const std::uint8_t* image) {
  ext4_block block{};
  int rc = ext4_block_get_noread(bdev, &block, lba);
  if (rc != EXT4_ERR_OK) return rc;
  if (image != nullptr) {
    std::memcpy(block.data, image, bdev->lg_bsize);
  } else {
    std::memset(block.data, 0, bdev->lg_bsize);
  }
  ext4_block_set_dirty(&block);
  return ext4_block_set(bdev, &block);
}

}  // namespace

std::int32_t CExt3Partition::WriteMetadata() {
  MkfsInfo& info = m_MkfsInfo;
  MkfsAux& aux = m_MkfsAux;
  aux.SuperBlockImage = nullptr;
  aux.DescBlockImage = nullptr;
  aux.FirstDataBlock = info.BlockSize <= 1024 ? 1 : 0;
  aux.TotalBlocks = info.Length / info.BlockSize;
  aux.InodeTableBlocks =
      static_cast<std::uint32_t>(CeilDiv(std::uint64_t{info.InodesPerGroup} * info.InodeSize, info.BlockSize));
  aux.GroupCount = static_cast<std::uint32_t>(CeilDiv(aux.TotalBlocks - aux.FirstDataBlock, info.BlocksPerGroup));
  aux.DescBlocks = static_cast<std::uint32_t>(CeilDiv(std::uint64_t{aux.GroupCount} * info.DescSize, info.BlockSize));

  // A short last group too small for its own bitmaps and inode table is
  // dropped.  Its size counts from the first data block, and the decision
  // takes the whole span up to the end of its inode table (leading unused
  // blocks included), so that no metadata block lies past the end.
  const std::uint64_t rest = (aux.TotalBlocks - aux.FirstDataBlock) % info.BlocksPerGroup;
  if (aux.GroupCount > 0 && rest > 0) {
    const ext4part::GroupLayout last = ext4part::LayoutOfGroup(info, aux, aux.GroupCount - 1, true);
    if (rest < last.metadataEnd) {
      aux.GroupCount -= 1;
      aux.TotalBlocks -= rest;
      // The table now describes one group less; a table one block shorter
      // must not leave a block counted as used that nothing marks.
      aux.DescBlocks =
          static_cast<std::uint32_t>(CeilDiv(std::uint64_t{aux.GroupCount} * info.DescSize, info.BlockSize));
    }
  }
  // Nothing to build on, or too few inodes for the reserved ones, or a full
  // group whose metadata does not fit in it.
  if (aux.GroupCount == 0 || info.InodesPerGroup < 11) return EXT4_ERR_INVAL;
  if (ext4part::LayoutOfGroup(info, aux, 0, false).metadataEnd > info.BlocksPerGroup) return EXT4_ERR_INVAL;

  std::unique_ptr<std::uint8_t[]> superBlock = ext4part::AllocateWorkBuffer(EXT4_SUPERBLOCK_SIZE);
  if (!superBlock) return EXT4_ERR_NOMEM;
  std::unique_ptr<std::uint8_t[]> descBlock = ext4part::AllocateWorkBuffer(info.BlockSize);
  if (!descBlock) return EXT4_ERR_NOMEM;
  aux.SuperBlockImage = superBlock.get();
  aux.DescBlockImage = descBlock.get();

  FillSuperBlock();
  int rc = WriteGroupDescriptors();

  // Each copy names the group that holds it.
  ext4_sblock copy{};
  ext4_sb_decode(aux.SuperBlockImage, &copy);
  const auto writeCopy = [&](std::uint32_t group, std::uint64_t offset) {
    copy.s_block_group_nr = static_cast<std::uint16_t>(group);
    ext4_sb_encode(&copy, aux.SuperBlockImage);
    return ext4_block_writebytes(&m_BlockDev, offset, aux.SuperBlockImage, EXT4_SUPERBLOCK_SIZE);
  };
  // Backup copies first, the primary last.
  for (std::uint32_t i = 1; rc == EXT4_ERR_OK && i < aux.GroupCount; ++i) {
    if (!ext4part::LayoutOfGroup(info, aux, i, false).superCopy) continue;
    rc = writeCopy(i, (aux.FirstDataBlock + std::uint64_t{i} * info.BlocksPerGroup) * info.BlockSize);
  }
  if (rc == EXT4_ERR_OK) rc = writeCopy(0, EXT4_SUPERBLOCK_OFFSET);

  aux.SuperBlockImage = nullptr;
  aux.DescBlockImage = nullptr;
  return rc;
}

std::int32_t CExt3Partition::WriteGroupDescriptors() {
  const MkfsAux& aux = m_MkfsAux;
  ext4_sblock sb{};
  ext4_sb_decode(aux.SuperBlockImage, &sb);
  const std::uint32_t blockSize = ext4_sb_get_block_size(&sb);
  const std::uint32_t descSize = std::max<std::uint32_t>(32, sb.s_desc_size);
  const std::uint32_t perBlock = blockSize / descSize;

  std::uint32_t slot = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < aux.GroupCount; ++i) {
    const ext4part::GroupLayout g = ext4part::LayoutOfGroup(m_MkfsInfo, aux, i, i + 1 == aux.GroupCount);
    // Only the blocks that exist count: a short last group has fewer free.
    const std::uint64_t free = g.blocks - g.usedBlocks;

    std::uint8_t* d = aux.DescBlockImage + std::size_t{slot} * descSize;
    ext4_bgroup desc{};
    ext4_bg_decode(&sb, d, &desc);
    desc.block_bitmap = g.blockBitmap;
    desc.inode_bitmap = g.inodeBitmap;
    desc.inode_table = g.inodeTable;
    desc.free_blocks_count = static_cast<std::uint16_t>(free);
    desc.free_inodes_count = static_cast<std::uint16_t>(sb.s_inodes_per_group);
    desc.used_dirs_count = 0;
    desc.flags |= EXT4_BLOCK_GROUP_INODE_UNINIT | EXT4_BLOCK_GROUP_BLOCK_UNINIT;
    ext4_bg_encode(&sb, &desc, d);
    total += free;

    int rc = PutBlock(&m_BlockDev, g.blockBitmap, nullptr);
    if (rc == EXT4_ERR_OK) rc = PutBlock(&m_BlockDev, g.inodeBitmap, nullptr);
    if (rc != EXT4_ERR_OK) return rc;

    if (++slot == perBlock) {
      slot = 0;
      rc = WriteDescriptorBlock(i / perBlock);
      if (rc != EXT4_ERR_OK) return rc;
    }
  }
  if (slot > 0) {
    const int rc = WriteDescriptorBlock(aux.GroupCount / perBlock);
    if (rc != EXT4_ERR_OK) return rc;
  }
  sb.s_free_blocks_count_lo = static_cast<std::uint32_t>(total);
  sb.s_free_blocks_count_hi = static_cast<std::uint32_t>(total >> 32);
  ext4_sb_encode(&sb, aux.SuperBlockImage);
  return EXT4_ERR_OK;
}

std::int32_t CExt3Partition::WriteDescriptorBlock(std::uint32_t block) {
  const MkfsAux& aux = m_MkfsAux;
  for (std::uint32_t j = 0; j < aux.GroupCount; ++j) {
    const ext4part::GroupLayout g = ext4part::LayoutOfGroup(m_MkfsInfo, aux, j, false);
    const std::uint64_t lba = g.first + (g.superCopy ? 1 : 0) + block;
    const int rc = PutBlock(&m_BlockDev, lba, aux.DescBlockImage);
    if (rc != EXT4_ERR_OK) return rc;
  }
  // The next table block starts empty, so slots past the last group stay zero.
  std::memset(aux.DescBlockImage, 0, m_MkfsInfo.BlockSize);
  return EXT4_ERR_OK;
}
