// The card's GPT layout: partition sizes from the image sizes, the check
// whether a card already carries the layout, and the partitioning script.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/drive_info.h"

namespace cardprep {

inline constexpr std::uint32_t kSectorsPerMiB = 2048;
inline constexpr std::uint32_t kTypeBasicData = 6;
inline constexpr std::uint32_t kTypeDataPartition = 0x83;

// Size of each of the three root partitions for a root image of `imageMiB`
// (0 when there is none).
std::uint32_t RootPartitionMiB(std::uint32_t imageMiB);
// Size of partition 7 for an extra image of `imageMiB`; 0 means the
// six-partition layout.
std::uint32_t ExtraPartitionMiB(std::uint32_t imageMiB);

struct LayoutRequest {
  std::int32_t partition1Sectors = 0;
  std::int32_t partition2Sectors = 0;
  std::uint32_t rootMiB = 0;
  std::uint32_t extraMiB = 0;
};

// True when `info` already describes the layout that `request` asks for.
bool HasCardLayout(const DriveInfo& info, const LayoutRequest& request);

// After partitioning: the first partition (1 to 7) whose entry in `info`, as
// read back from the card, is not the one `request` asked for; 0 when every
// entry is.
std::int32_t FirstLayoutDifference(const DriveInfo& info, const LayoutRequest& request);

// The smallest partition 6: the ext4 file system's journal takes 1024 blocks
// of 4 KiB, and with its metadata a partition of 4 MiB holds none.
inline constexpr std::uint32_t kMinDataPartitionMiB = 5;
// What the card gives up besides the partitions: the MiB before partition
// 1 and the backup table with the unaligned rest at its end.
inline constexpr std::uint32_t kLayoutOverheadMiB = 2;

// Size of partition 6 in the seven-partition layout.
std::int32_t DataPartitionMiB(std::uint32_t cardSectors, const LayoutRequest& request);

// The partitioning script as a template for RunDiskpart: "%d" for the drive
// number and "%s" for the letter lines are left in.  Empty when it does not
// fit the 4096-byte script area.
std::string BuildPartitionScript(std::uint32_t cardSectors, const LayoutRequest& request);

// The quick format's script template.
extern const char* const kQuickFormatScript;
// The format driver's closing script: takes the letters of partitions 2 and 3.
extern const char* const kRemoveLettersScript;

}  // namespace cardprep
