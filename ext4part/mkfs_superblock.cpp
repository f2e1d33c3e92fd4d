// The superblock image that the creator writes as primary and backup copies.
#include <cstring>

#include "ext4part/ext3_partition.h"
#include "protocol/le.h"

namespace {

std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

void CExt3Partition::FillSuperBlock() {
  const MkfsInfo& info = m_MkfsInfo;
  const MkfsAux& aux = m_MkfsAux;
  std::uint8_t* sb = aux.SuperBlockImage;
  std::memset(sb, 0, EXT4_SUPERBLOCK_SIZE);

  const std::uint32_t inodes = info.InodesPerGroup * aux.GroupCount;
  const std::uint32_t logBlock = Log2(info.BlockSize / 1024);
  le::Put32(sb, 0x00, inodes);
  le::Put32(sb, 0x04, static_cast<std::uint32_t>(aux.TotalBlocks));
  le::Put32(sb, 0x08, 0);
  le::Put32(sb, 0x0C, static_cast<std::uint32_t>(aux.TotalBlocks));
  le::Put32(sb, 0x10, inodes);
  le::Put32(sb, 0x14, aux.FirstDataBlock);
  le::Put32(sb, 0x18, logBlock);
  le::Put32(sb, 0x1C, logBlock);
  le::Put32(sb, 0x20, info.BlocksPerGroup);
  le::Put32(sb, 0x24, info.BlocksPerGroup);
  le::Put32(sb, 0x28, info.InodesPerGroup);
  le::Put16(sb, 0x34, 0);
  le::Put16(sb, 0x36, 0xFFFF);
  le::Put16(sb, 0x38, EXT4_SUPERBLOCK_MAGIC);
  le::Put16(sb, 0x3A, EXT4_SUPERBLOCK_STATE_VALID_FS);
  le::Put16(sb, 0x3C, 2);  // errors: remount read-only
  le::Put16(sb, 0x3E, 0);
  le::Put32(sb, 0x48, 0);  // created by Linux
  le::Put32(sb, 0x4C, 1);  // dynamic inode sizes
  le::Put32(sb, 0x54, 11);
  le::Put16(sb, 0x58, static_cast<std::uint16_t>(info.InodeSize));
  le::Put16(sb, 0x5A, 0);
  le::Put32(sb, 0x5C, info.FeatureCompat);
  le::Put32(sb, 0x60, info.FeatureIncompat);
  le::Put32(sb, 0x64, info.FeatureRoCompat);
  std::memcpy(sb + 0x68, info.Uuid.data(), info.Uuid.size());
  std::memcpy(sb + 0x78, info.Label, strnlen(info.Label, 16));
  le::Put16(sb, 0xCE, static_cast<std::uint16_t>(info.ReservedGdtBlocks));
  le::Put32(sb, 0xE0, (info.FeatureCompat & EXT4_FCOM_HAS_JOURNAL) != 0 ? EXT4_INODE_JOURNAL : 0);
  std::memcpy(sb + 0xEC, info.HashSeed.data(), info.HashSeed.size());
  sb[0xFC] = EXT2_HTREE_HALF_MD4;
  sb[0xFD] = 1;  // s_jnl_blocks holds a copy of the journal inode's map
  le::Put16(sb, 0xFE, info.DescSize);
  le::Put32(sb, 0x150, static_cast<std::uint32_t>(aux.TotalBlocks >> 32));
  le::Put32(sb, 0x158, static_cast<std::uint32_t>(aux.TotalBlocks >> 32));
  le::Put16(sb, 0x15C, 28);
  le::Put16(sb, 0x15E, 28);
  le::Put32(sb, 0x160, EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH);
  sb[0x175] = 1;
}
