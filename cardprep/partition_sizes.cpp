#include "cardprep/partition_sizes.h"

#include <algorithm>
#include <cstdint>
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
  const std::uint64_t sectors = imageBytes / 512 + (imageBytes % 512 != 0 ? 1 : 0);
  // Thirds of whole MiB, without overflowing for a size read from a header.
  const std::uint64_t mib =
      sectors / kSectorsPerMiB * 3 + (sectors % kSectorsPerMiB * 3 + kSectorsPerMiB - 1) / kSectorsPerMiB;
  return std::max<std::uint64_t>(1, mib);
}

std::string MiBText(std::uint64_t mib, bool roundUp) {
  if (mib < 1024) return Format("%llu MiB", static_cast<unsigned long long>(mib));
  // Tenths of a GiB, rounded the asked way.
  const std::uint64_t tenths = roundUp ? (mib * 10 + 1023) / 1024 : mib * 10 / 1024;
  return Format("%llu MiB (%llu.%llu GiB)", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(tenths / 10), static_cast<unsigned long long>(tenths % 10));
}

std::string CardTooSmallRefusal(std::uint64_t cardMiB, std::uint64_t partitionsMiB, std::uint64_t dataMiB,
                                std::uint64_t smallestCardMiB) {
  return "Card too small for the layout: the card holds " + MiBText(cardMiB, false) +
         "; the layout's partitions need " + MiBText(partitionsMiB, true) +
         Format(", at least %llu MiB of it for the ext4 data partition, and the partition tables %llu MiB more, so ",
                static_cast<unsigned long long>(dataMiB),
                static_cast<unsigned long long>(smallestCardMiB - partitionsMiB)) +
         "the smallest card that fits holds " + MiBText(smallestCardMiB, true);
}

namespace {

// Bytes in MiB with two decimals, rounded the asked way.
std::string BytesAsMiB(std::uint64_t bytes, bool roundUp) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // In two parts: an unpacked size read from a header may take all 64 bits.
  const std::uint64_t hundredths = bytes / kMiB * 100 + (bytes % kMiB * 100 + (roundUp ? kMiB - 1 : 0)) / kMiB;
  return Format("%llu.%02llu MiB", static_cast<unsigned long long>(hundredths / 100),
                static_cast<unsigned long long>(hundredths % 100));
}

}  // namespace

std::string BootImageTooLargeRefusal(const std::string& path, std::uint64_t imageBytes, bool unpacked,
                                     std::uint64_t bootSectors) {
  const std::uint64_t slotBytes = bootSectors / 3 * 512;
  const std::uint64_t needMiB = BootPartitionMiBFor(imageBytes);
  std::string line = "Boot image too large: " + path + (unpacked ? " unpacks to " : " is ") +
                     BytesAsMiB(imageBytes, true) +
                     Format(" (%llu bytes)", static_cast<unsigned long long>(imageBytes)) +
                     ", a third of partition 2 (" + BytesAsMiB(bootSectors * 512, false) +
                     Format(", %llu sectors) holds ", static_cast<unsigned long long>(bootSectors)) +
                     BytesAsMiB(slotBytes, false) + Format(" (%llu bytes)", static_cast<unsigned long long>(slotBytes));
  if (needMiB > static_cast<std::uint64_t>(INT32_MAX) / kSectorsPerMiB) {
    return line + "; no partition 2 holds three copies";
  }
  return line + Format("; three copies need a partition 2 of at least %llu MiB: Partition2Sectors %llu",
                       static_cast<unsigned long long>(needMiB),
                       static_cast<unsigned long long>(needMiB * kSectorsPerMiB));
}

}  // namespace cardprep
