// The superblock image that the creator writes as primary and backup copies.
#include <cstring>

#include "ext4part/ext3_partition.h"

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
  // Every field not set here stays zero.
  ext4_sblock sb{};
  const std::uint32_t inodes = info.InodesPerGroup * aux.GroupCount;
  const std::uint32_t logBlock = Log2(info.BlockSize / 1024);
  sb.s_inodes_count = inodes;
  sb.s_blocks_count_lo = static_cast<std::uint32_t>(aux.TotalBlocks);
  sb.s_r_blocks_count_lo = 0;
  sb.s_free_blocks_count_lo = static_cast<std::uint32_t>(aux.TotalBlocks);
  sb.s_free_inodes_count = inodes;
  sb.s_first_data_block = aux.FirstDataBlock;
  sb.s_log_block_size = logBlock;
  sb.s_log_cluster_size = logBlock;
  sb.s_blocks_per_group = info.BlocksPerGroup;
  sb.s_clusters_per_group = info.BlocksPerGroup;
  sb.s_inodes_per_group = info.InodesPerGroup;
  sb.s_mnt_count = 0;
  sb.s_max_mnt_count = 0xFFFF;
  sb.s_magic = EXT4_SUPERBLOCK_MAGIC;
  sb.s_state = EXT4_SUPERBLOCK_STATE_VALID_FS;
  sb.s_errors = 2;  // remount read-only
  sb.s_minor_rev_level = 0;
  sb.s_creator_os = 0;  // Linux
  sb.s_rev_level = 1;   // dynamic inode sizes
  sb.s_first_ino = 11;
  sb.s_inode_size = static_cast<std::uint16_t>(info.InodeSize);
  sb.s_block_group_nr = 0;
  sb.s_feature_compat = info.FeatureCompat;
  sb.s_feature_incompat = info.FeatureIncompat;
  sb.s_feature_ro_compat = info.FeatureRoCompat;
  std::memcpy(sb.s_uuid, info.Uuid.data(), info.Uuid.size());
  std::memcpy(sb.s_volume_name, info.Label, strnlen(info.Label, 16));
  sb.s_reserved_gdt_blocks = static_cast<std::uint16_t>(info.ReservedGdtBlocks);
  sb.s_journal_inum = (info.FeatureCompat & EXT4_FCOM_HAS_JOURNAL) != 0 ? EXT4_INODE_JOURNAL : 0;
  ext4_sb_set_hash_seed(&sb, info.HashSeed.data());
  sb.s_def_hash_version = EXT2_HTREE_HALF_MD4;
  sb.s_jnl_backup_type = 1;  // s_jnl_blocks holds a copy of the journal inode's map
  sb.s_desc_size = info.DescSize;
  sb.s_blocks_count_hi = static_cast<std::uint32_t>(aux.TotalBlocks >> 32);
  sb.s_free_blocks_count_hi = static_cast<std::uint32_t>(aux.TotalBlocks >> 32);
  sb.s_min_extra_isize = 28;
  sb.s_want_extra_isize = 28;
  sb.s_flags = EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH;
  sb.s_checksum_type = 1;
  ext4_sb_encode(&sb, aux.SuperBlockImage);
}
