// Where the creator puts each group's metadata.  With 4 KiB blocks and no
// reserved descriptor blocks, group i starting at block g holds:
//   with a superblock copy: g copy, g+1.. descriptor table, one unused block,
//                           block bitmap, inode bitmap, inode table
//   without:                DescBlocks+1 unused blocks (they receive spare
//                           copies of the table), block bitmap, inode bitmap,
//                           inode table
// With 1 KiB blocks everything moves by one more block.
#pragma once

#include <cstdint>

struct MkfsInfo;
struct MkfsAux;

namespace ext4part {

struct GroupLayout {
  std::uint64_t first = 0;   // first block of the group
  std::uint64_t blocks = 0;  // blocks that exist in the group
  bool superCopy = false;    // holds a superblock and descriptor table copy
  std::uint64_t blockBitmap = 0;
  std::uint64_t inodeBitmap = 0;
  std::uint64_t inodeTable = 0;
  std::uint64_t metadataEnd = 0;  // blocks from `first` to the end of the inode table
  std::uint64_t usedBlocks = 0;   // blocks that the file system counts as used
};

// Layout of group `group` for the values in `info` and `aux`; `lastGroup`
// says whether it is the file system's last group (which may be short).
GroupLayout LayoutOfGroup(const MkfsInfo& info, const MkfsAux& aux, std::uint32_t group, bool lastGroup);

}  // namespace ext4part
