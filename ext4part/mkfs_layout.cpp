#include "ext4part/mkfs_layout.h"

#include <algorithm>

#include "ext4part/ext3_partition.h"

namespace ext4part {

GroupLayout LayoutOfGroup(const MkfsInfo& info, const MkfsAux& aux, std::uint32_t group, bool lastGroup) {
  GroupLayout g;
  const std::uint64_t perGroup = info.BlocksPerGroup;
  g.first = aux.FirstDataBlock + group * perGroup;
  g.blocks = perGroup;
  if (lastGroup) g.blocks = aux.TotalBlocks > g.first ? std::min(perGroup, aux.TotalBlocks - g.first) : 0;
  g.superCopy = (info.FeatureRoCompat & EXT4_FRO_COM_SPARSE_SUPER) == 0 || ext4_sb_sparse(group);

  std::uint64_t start = 2 * std::uint64_t{aux.FirstDataBlock} + group * perGroup;
  std::uint64_t off = aux.DescBlocks;
  g.usedBlocks = std::uint64_t{aux.InodeTableBlocks} + 2;
  if (g.superCopy) {
    start += 1;
    off += info.ReservedGdtBlocks;
    g.usedBlocks += std::uint64_t{info.ReservedGdtBlocks} + aux.DescBlocks + 1;
  }
  g.blockBitmap = start + off + 1;
  g.inodeBitmap = start + off + 2;
  g.inodeTable = start + off + 3;
  g.metadataEnd = g.inodeTable + aux.InodeTableBlocks - g.first;
  return g;
}

}  // namespace ext4part
