#include "cardprep/layout.h"

#include <cstdio>

#include "protocol/card_partition.h"

namespace cardprep {

namespace {

#define TVX_BASIC_DATA "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
#define TVX_DATA_PARTITION "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
#define TVX_HIDDEN "gpt attributes= 0xC000000000000000\r\n"

// "%%d" and "%%s" survive the first formatting as the runner's "%d" and "%s".
constexpr const char* kFirstTemplate =
    "select disk %%d\r\n"
    "%%sclean\r\n"
    "convert gpt noerr\r\n"
    "create partition primary size = %d offset = 1024 id = " TVX_BASIC_DATA
    "\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "select partition 1\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "list volume\r\n"
    "format FS=FAT label =\"TAVRIX-SD2\" quick\r\n"
    "create partition primary size = %d id = " TVX_BASIC_DATA
    "\r\n"
    "select partition 2\r\n" TVX_HIDDEN;

#define TVX_ROOT_PARTITIONS                                                                     \
  "create partition primary size = %d id = " TVX_BASIC_DATA                                     \
  "\r\n"                                                                                        \
  "select partition 3\r\n" TVX_HIDDEN "create partition primary size = %d id = " TVX_BASIC_DATA \
  "\r\n"                                                                                        \
  "select partition 4\r\n" TVX_HIDDEN "create partition primary size = %d id = " TVX_BASIC_DATA \
  "\r\n"                                                                                        \
  "select partition 5\r\n" TVX_HIDDEN

constexpr const char* kSixPartitionTemplate = TVX_ROOT_PARTITIONS "create partition primary id = " TVX_DATA_PARTITION
                                                                  "\r\n"
                                                                  "select partition 6\r\n" TVX_HIDDEN "exit\r\n";

constexpr const char* kSevenPartitionTemplate =
    TVX_ROOT_PARTITIONS "create partition primary size = %d id = " TVX_DATA_PARTITION
                        "\r\n"
                        "select partition 6\r\n" TVX_HIDDEN "create partition primary id = " TVX_BASIC_DATA
                        "\r\n"
                        "select partition 7\r\n" TVX_HIDDEN "exit\r\n";

constexpr std::size_t kScriptArea = 4096;

// Appends printf-style text to a script; false when the script would no
// longer fit its area.
[[nodiscard]] bool Append(std::string& script, const char* format, auto... args) {
  char piece[kScriptArea];
  const int n = std::snprintf(piece, sizeof piece, format, args...);
  if (n < 0 || script.size() + static_cast<std::size_t>(n) >= kScriptArea) return false;
  script.append(piece, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

const char* const kQuickFormatScript =
    "select disk %d\r\n"
    "%sclean\r\n"
    "convert mbr noerr\r\n"
    "create partition primary offset = 64\r\n"
    "format FS=FAT32 label =\"TAVRIX-SD\" quick\r\n"
    "assign noerr\r\n"
    "exit\r\n";

const char* const kRemoveLettersScript = "select disk %d\r\n%sexit\r\n";

std::uint32_t RootPartitionMiB(std::uint32_t imageMiB) {
  if (imageMiB >= 704) return 2176;
  if (imageMiB >= 512) return 1536;
  if (imageMiB >= 256) return 512;
  return 256;
}

std::uint32_t ExtraPartitionMiB(std::uint32_t imageMiB) {
  if (imageMiB > 1024) return 1536;
  if (imageMiB >= 1) return 1024;
  return 0;
}

bool HasCardLayout(const DriveInfo& info, const LayoutRequest& request) {
  int dataPartitions = 0, basicData = 0;
  for (int i = 0; i < kLayoutEntries; ++i) {
    const auto e = static_cast<std::size_t>(i);
    if (info.Type[e] == kTypeDataPartition) ++dataPartitions;
    if (info.Type[e] == kTypeBasicData) ++basicData;
  }
  // Sizes are compared where the layout puts them, so that a FAT, boot or
  // data partition that happens to be as large as a root partition does not
  // make every format partition the card again.  Quotients compare in full;
  // a negative request never matches.
  const auto hasSectors = [&info](CardPartition partition, std::int64_t sectors) {
    return sectors >= 0 && info.Length[Entry(partition)] / 512 == static_cast<std::uint64_t>(sectors);
  };
  const std::int64_t root = std::int64_t{request.rootMiB} * kSectorsPerMiB;
  const std::int64_t extra = std::int64_t{request.extraMiB} * kSectorsPerMiB;
  return hasSectors(CardPartition::RootA, root) && hasSectors(CardPartition::RootB, root) &&
         hasSectors(CardPartition::RootC, root) && (request.extraMiB == 0 || hasSectors(CardPartition::Extra, extra)) &&
         basicData == (request.extraMiB != 0 ? 6 : 5) && dataPartitions > 0 &&
         hasSectors(CardPartition::Fat, request.partition1Sectors) &&
         hasSectors(CardPartition::Boot, request.partition2Sectors);
}

std::int32_t FirstLayoutDifference(const DriveInfo& info, const LayoutRequest& layout) {
  const std::int64_t root = std::int64_t{layout.rootMiB} * kSectorsPerMiB;
  struct Expected {
    CardPartition partition;
    std::uint32_t type;
    std::int64_t sectors;  // -1: the rest of the card
  };
  const Expected expected[] = {
      {CardPartition::Fat, kTypeBasicData, layout.partition1Sectors},
      {CardPartition::Boot, kTypeBasicData, layout.partition2Sectors},
      {CardPartition::RootA, kTypeBasicData, root},
      {CardPartition::RootB, kTypeBasicData, root},
      {CardPartition::RootC, kTypeBasicData, root},
      {CardPartition::Data, kTypeDataPartition, -1},
      {CardPartition::Extra, kTypeBasicData, std::int64_t{layout.extraMiB} * kSectorsPerMiB},
  };
  for (const Expected& e : expected) {
    const std::size_t i = Entry(e.partition);
    if (e.partition == CardPartition::Extra && layout.extraMiB == 0) {
      // Six partitions asked for: a seventh is not what was written.
      return info.Offset[i] != 0 || info.Length[i] != 0 ? PartitionNumber(e.partition) : 0;
    }
    const bool sized =
        e.sectors < 0 ? info.Length[i] != 0 : info.Length[i] / 512 == static_cast<std::uint64_t>(e.sectors);
    if (info.Offset[i] == 0 || info.Type[i] != e.type || !sized) return PartitionNumber(e.partition);
  }
  return 0;
}

std::int32_t DataPartitionMiB(std::uint32_t cardSectors, const LayoutRequest& request) {
  const std::int64_t cardMiB = cardSectors >> 11;
  return static_cast<std::int32_t>(cardMiB - 3 * std::int64_t{request.rootMiB} -
                                   (static_cast<std::uint32_t>(request.partition1Sectors) >> 11) -
                                   (static_cast<std::uint32_t>(request.partition2Sectors) >> 11) -
                                   std::int64_t{request.extraMiB} - kLayoutOverheadMiB);
}

std::string BuildPartitionScript(std::uint32_t cardSectors, const LayoutRequest& request) {
  std::string script;
  const auto p1 = static_cast<std::uint32_t>(request.partition1Sectors) >> 11;
  const auto p2 = static_cast<std::uint32_t>(request.partition2Sectors) >> 11;
  const auto root = static_cast<int>(request.rootMiB);
  bool ok = Append(script, kFirstTemplate, static_cast<int>(p1), static_cast<int>(p2));
  if (request.extraMiB == 0) {
    ok = ok && Append(script, kSixPartitionTemplate, root, root, root);
  } else {
    ok = ok && Append(script, kSevenPartitionTemplate, root, root, root,
                      static_cast<int>(DataPartitionMiB(cardSectors, request)));
  }
  return ok ? script : std::string();
}

}  // namespace cardprep
