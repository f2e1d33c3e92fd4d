#include "cardprep/partition_sizes.h"

#include <algorithm>
#include <cstdio>

#include "cardprep/layout.h"

namespace cardprep {

namespace {

std::string Format(const char* format, auto... args) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, format, args...);
  return n < 0 ? std::string() : std::string(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

constexpr unsigned long long kFatMinSectors = std::uint64_t{kFatPartitionMinMiB} * kSectorsPerMiB;
constexpr unsigned long long kFatMaxSectors = std::uint64_t{kFatPartitionMaxMiB + 1} * kSectorsPerMiB - 1;

}  // namespace

std::optional<std::string> PartitionSizeRefusal(std::int32_t partition1Sectors, std::int32_t partition2Sectors) {
  if (partition1Sectors < 0) {
    return Format(
        "Format refused: Partition1Sectors %d is negative (only -1, the quick format); the FAT partition takes "
        "%u to %u MiB (%llu to %llu sectors)",
        static_cast<int>(partition1Sectors), kFatPartitionMinMiB, kFatPartitionMaxMiB, kFatMinSectors,
        kFatMaxSectors);
  }
  const std::uint32_t fatMiB = static_cast<std::uint32_t>(partition1Sectors) >> 11;
  if (fatMiB < kFatPartitionMinMiB || fatMiB > kFatPartitionMaxMiB) {
    return Format(
        "Format refused: a FAT partition of %d sectors (%u MiB) cannot be formatted FAT16: it takes %u to %u MiB "
        "(%llu to %llu sectors)",
        static_cast<int>(partition1Sectors), fatMiB, kFatPartitionMinMiB, kFatPartitionMaxMiB, kFatMinSectors,
        kFatMaxSectors);
  }
  if (partition2Sectors < 0) {
    return Format(
        "Format refused: Partition2Sectors %d is negative; the boot partition takes at least 1 MiB (2048 "
        "sectors), three times the boot image",
        static_cast<int>(partition2Sectors));
  }
  return std::nullopt;
}

std::uint64_t BootPartitionMiBFor(std::uint64_t imageBytes) {
  // A third of m MiB holds floor(m * 2048 / 3) sectors, which is at least s
  // once m * 2048 >= 3 * s.
  const std::uint64_t sectors = (imageBytes + 511) / 512;
  return std::max<std::uint64_t>(1, (3 * sectors + kSectorsPerMiB - 1) / kSectorsPerMiB);
}

}  // namespace cardprep
