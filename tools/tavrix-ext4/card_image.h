// A whole card image given to tavrix-ext4: its partition table tells where
// the ext4 file system is, and a mount that fails is explained.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "tools/tavrix-ext4/image.h"

namespace tavrix_ext4 {

struct PartitionPlace {
  int number = 0;  // 1-based, as the table counts
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Partition `number` of the GPT or MBR table at the start of `file`, or
// (number 0) the card's data partition: the GPT entry of the data partition
// type, else the first Linux entry of an MBR.  Nothing without a table or
// such an entry.
std::optional<PartitionPlace> FindPartition(platform::Handle file, int number);

// Whether an ext4 superblock lies at `offset`.
bool HasExt4Superblock(platform::Handle file, std::uint64_t offset);

// Whether a FAT boot sector lies at `offset`.
bool HasFatBootSector(platform::Handle file, std::uint64_t offset);

// What the kit said when the mount failed.
struct MountRefusal {
  bool forWriting = false;  // the command writes the file system
  std::string feature;      // the feature the kit does not take ("" when it named none)
};

// Why a mount of `image` at `offset` fails, in words: no ext4 there (for a
// partition named, what it is and where the data partition is), a journal
// that needs recovery, or a feature the kit does not take.
std::string MountFailureReason(platform::Handle file, std::uint64_t offset, const ImageLocation& image,
                               const MountRefusal& refusal);

}  // namespace tavrix_ext4
