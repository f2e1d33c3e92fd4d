// The partition sizes a full format asks for, judged before the card is
// touched: the partitioning script runs line by line, so a size that one of
// its lines refuses would leave the card with an emptied table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cardprep {

// Partition 1 is formatted FAT16.  mkfs.fat finds too few clusters for FAT16
// below 9 MiB (8 MiB fails, 8.5 MiB works) and too many from 4096 MiB on,
// where 64 KiB clusters no longer cover the partition; the system's own
// partitioning tool knows the same 4 GiB ceiling for FAT16.  The script
// gives partition 1 whole MiB, so these bound Partition1Sectors >> 11.
inline constexpr std::uint32_t kFatPartitionMinMiB = 9;
inline constexpr std::uint32_t kFatPartitionMaxMiB = 4095;

// The reason (one log line, without its "PHY:" tag and end of line) why the
// requested sizes of partition 1 and 2 cannot be made, or nothing when they
// can.  Whether the boot image fits a third of partition 2, and the whole
// layout the card, is judged where the image and the card are known.
std::optional<std::string> PartitionSizeRefusal(std::int32_t partition1Sectors, std::int32_t partition2Sectors);

// The smallest partition 2, in MiB, whose thirds hold `imageBytes` each.
std::uint64_t BootPartitionMiBFor(std::uint64_t imageBytes);

// A size of whole MiB as people read it: "300 MiB" below 1 GiB, else with
// the GiB to one decimal behind ("1601 MiB (1.6 GiB)").  `roundUp`
// for a size needed (never shown smaller than it is), else rounded down.
std::string MiBText(std::uint64_t mib, bool roundUp);

// The reason (one log line, without its "PHY:" tag and end of line) why a
// card of `cardMiB` cannot take a layout whose partitions need
// `partitionsMiB`, of which `dataMiB` is the least ext4 data partition, on a
// card of at least `smallestCardMiB`.
std::string CardTooSmallRefusal(std::uint64_t cardMiB, std::uint64_t partitionsMiB, std::uint64_t dataMiB,
                                std::uint64_t smallestCardMiB);

// The reason why a boot image of `imageBytes` (`unpacked`: the size its
// container unpacks to) does not fit a third of a partition 2 of
// `bootSectors`, with the Partition2Sectors that holds three copies.
std::string BootImageTooLargeRefusal(const std::string& path, std::uint64_t imageBytes, bool unpacked,
                                     std::uint64_t bootSectors);

}  // namespace cardprep
