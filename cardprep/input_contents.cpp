#include "cardprep/input_contents.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cardprep/boot_image.h"
#include "cardprep/card.h"
#include "core/host_input.h"
#include "cardprep/image_open.h"
#include "cardprep/partition_sizes.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"
#include "protocol/copy_list_record.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

// The copy list can be read and holds whole records whose paths end.
[[nodiscard]] Status CheckCopyList(const std::string& path) {
  if (path.empty()) return Ok();
  HostInput file;
  std::uint64_t length = 0;
  if (!file.Open(path, HostUse::CopyList, platform::FileAccess::ReadExisting) || !file.Size(&length)) {
    return Fail(ERR_EXT4_CREATE, "EXT:Copy list %s cannot be opened\n", path.c_str());
  }
  if (length % kCopyListRecordSize != 0) {
    return Fail(ERR_EXT4_CREATE, "EXT:Copy list %s: %llu bytes are no whole number of %u-byte records\n", path.c_str(),
                static_cast<unsigned long long>(length), static_cast<unsigned>(kCopyListRecordSize));
  }
  std::array<std::uint8_t, kCopyListRecordSize> bytes{};
  for (std::uint64_t record = 1; record <= length / kCopyListRecordSize; ++record) {
    if (!file.ReadExactly(bytes.data(), bytes.size())) {
      return Fail(ERR_EXT4_CREATE, "EXT:Copy list %s: read error at record %llu\n", path.c_str(),
                  static_cast<unsigned long long>(record));
    }
    if (!DecodeCopyListRecord(bytes).Valid()) {
      return Fail(ERR_EXT4_CREATE, "EXT:Copy list %s: record %llu has a path without its end\n", path.c_str(),
                  static_cast<unsigned long long>(record));
    }
  }
  return Ok();
}

// The temporary ext4 image is made in a folder that exists.
[[nodiscard]] Status CheckImageFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path image(std::u8string(path.begin(), path.end()));
  if (path.empty() || !image.has_filename() || !fs::is_directory(image.parent_path(), error)) {
    return Fail(ERR_EXT4_CREATE, "PHY:Ext4 image %s cannot be created: its folder does not exist\n", path.c_str());
  }
  return Ok();
}

}  // namespace

Status CheckInputContents(const FormatRequest& request, const LayoutRequest& layout, std::uint32_t cardSectors,
                          bool partitioning, const DriveInfo& info) {
  if (partitioning) {
    // The partitioning tool would leave partition 6 out (or fail half-way),
    // and too small a partition 6 holds no ext4 file system: either is found
    // only once the card's table is gone.
    const std::int32_t dataMiB = DataPartitionMiB(cardSectors, layout);
    if (dataMiB < static_cast<std::int32_t>(kMinDataPartitionMiB)) {
      const std::uint64_t cardMiB = cardSectors >> 11;
      const std::uint64_t smallest = cardMiB - static_cast<std::uint64_t>(std::int64_t{dataMiB}) + kMinDataPartitionMiB;
      const std::string refusal =
          CardTooSmallRefusal(cardMiB, smallest - kLayoutOverheadMiB, kMinDataPartitionMiB, smallest);
      return Fail(ERR_NO_DATA_PARTITION, "PHY:%s\n", refusal.c_str());
    }
  }
  const std::uint64_t bootSectors =
      partitioning ? std::uint64_t{static_cast<std::uint32_t>(layout.partition2Sectors) >> 11} * kSectorsPerMiB
                   : info.Length[Entry(CardPartition::Boot)] / 512;
  // The root and extra images were measured for the layout already.
  ImageMeasure boot;
  TRY(MeasureBootImage(request.bootImagePath, bootSectors, &boot));
  TRY(CheckCopyList(request.copyListPath));
  return CheckImageFolder(request.ext4ImagePath);
}

}  // namespace cardprep
