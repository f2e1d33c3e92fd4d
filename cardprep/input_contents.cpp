#include "cardprep/input_contents.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cardprep/boot_image.h"
#include "cardprep/card.h"
#include "cardprep/host_file.h"
#include "cardprep/image_probe.h"
#include "cardprep/lzma_decoder.h"
#include "cardprep/partition_sizes.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"
#include "protocol/copy_list_record.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

struct Signature {
  const char* name;
  std::array<std::uint8_t, 6> bytes;
  std::size_t size;
};
constexpr Signature kForeignCompressions[] = {
    {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
    {"gzip", {0x1F, 0x8B}, 2},
    {"zip", {'P', 'K', 0x03, 0x04}, 4},
    {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4},
};

CProgress& Sink(Card& card) { return card.Progress(); }

// The first bytes of a file (fewer for a shorter one).
std::size_t ReadHead(HostFile& file, std::uint64_t length, std::span<std::uint8_t> head) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, head.size()));
  return file.ReadExactly(head.data(), n) ? n : 0;
}

// Refuses an image of `imageBytes` that a third of partition 2 (of
// `bootSectors`) cannot hold, naming the partition 2 that would hold it.
[[nodiscard]] bool RefuseLargeBootImage(Card& card, const std::string& path, std::uint64_t imageBytes, bool unpacked,
                                        std::uint64_t bootSectors) {
  Sink(card).Log("PHY:%s\n", BootImageTooLargeRefusal(path, imageBytes, unpacked, bootSectors).c_str());
  return Fail(card, ERR_IMAGE_TOO_LARGE);
}

// The boot image fits a third of partition 2, as WriteBootImage will find.
[[nodiscard]] bool CheckBootImage(Card& card, const std::string& path, std::uint64_t bootSectors) {
  const std::uint64_t slotBytes = bootSectors / 3 * 512;
  HostFile file(path);
  std::uint64_t length = 0;
  if (!file.IsOpen() || !file.Size(&length)) {
    Sink(card).Log("PHY:Boot image missing %s\n", path.c_str());
    return Fail(card, ERR_IMAGE_MISSING);
  }
  if (length > kMaxImageFileBytes) {
    Sink(card).Log("PHY:Boot image too large to read %s %llu\n", path.c_str(), static_cast<unsigned long long>(length));
    return Fail(card, ERR_IMAGE_READ);
  }
  std::array<std::uint8_t, kLzmaHeaderSize> head{};
  const std::size_t got = ReadHead(file, length, head);
  if (got < length && got < head.size()) {
    Sink(card).Log("PHY:Boot image error %s: cannot be read\n", path.c_str());
    return Fail(card, ERR_IMAGE_READ);
  }
  if (length > 4 && le::Get32(head.data(), 0) == kRawBootSignature) {
    if (length > slotBytes) return RefuseLargeBootImage(card, path, length, false, bootSectors);
    return true;
  }
  // Without the raw signature it must be an LZMA container.
  if (const char* foreign = ForeignCompression(std::span(head.data(), got)); foreign != nullptr) {
    Sink(card).Log("PHY:Boot image %s is %s-compressed: a boot image is raw or an LZMA container\n", path.c_str(), foreign);
    return Fail(card, ERR_IMAGE_READ);
  }
  if (length < kLzmaHeaderSize) {
    Sink(card).Log("PHY:Boot image too short %s: %llu bytes, neither raw nor a whole LZMA header\n", path.c_str(),
               static_cast<unsigned long long>(length));
    return Fail(card, ERR_IMAGE_READ);
  }
  const std::uint64_t declared = le::Get64(head.data(), 5);
  if (declared > slotBytes) return RefuseLargeBootImage(card, path, declared, true, bootSectors);
  return true;
}

// A root or extra image that is no container of ours is written as it
// stands: one compressed in a foreign format would land on the card packed.
[[nodiscard]] bool CheckPartitionImage(Card& card, const std::string& path, const char* what) {
  if (!HasImage(path) || IsCompressedImageName(path)) return true;
  HostFile file(path);
  std::uint64_t length = 0;
  if (!file.IsOpen() || !file.Size(&length)) {
    Sink(card).Log("PHY:%s image missing %s\n", what, path.c_str());
    return Fail(card, ERR_IMAGE_MISSING);
  }
  std::array<std::uint8_t, 6> head{};
  const std::size_t got = ReadHead(file, length, head);
  if (const char* foreign = ForeignCompression(std::span(head.data(), got)); foreign != nullptr) {
    Sink(card).Log("PHY:%s image %s is %s-compressed: it would be written as it stands; unpack it first\n", what,
               path.c_str(), foreign);
    return Fail(card, ERR_IMAGE_READ);
  }
  return true;
}

// The copy list can be read and holds whole records whose paths end.
[[nodiscard]] bool CheckCopyList(Card& card, const std::string& path) {
  if (path.empty()) return true;
  HostFile file(path);
  std::uint64_t length = 0;
  if (!file.IsOpen() || !file.Size(&length)) {
    Sink(card).Log("EXT:Copy list %s cannot be opened\n", path.c_str());
    return Fail(card, ERR_EXT4_CREATE);
  }
  if (length % kCopyListRecordSize != 0) {
    Sink(card).Log("EXT:Copy list %s: %llu bytes are no whole number of %u-byte records\n", path.c_str(),
               static_cast<unsigned long long>(length), static_cast<unsigned>(kCopyListRecordSize));
    return Fail(card, ERR_EXT4_CREATE);
  }
  std::array<std::uint8_t, kCopyListRecordSize> bytes{};
  for (std::uint64_t record = 1; record <= length / kCopyListRecordSize; ++record) {
    if (!file.ReadExactly(bytes.data(), bytes.size())) {
      Sink(card).Log("EXT:Copy list %s: read error at record %llu\n", path.c_str(),
                 static_cast<unsigned long long>(record));
      return Fail(card, ERR_EXT4_CREATE);
    }
    if (!DecodeCopyListRecord(bytes).Valid()) {
      Sink(card).Log("EXT:Copy list %s: record %llu has a path without its end\n", path.c_str(),
                 static_cast<unsigned long long>(record));
      return Fail(card, ERR_EXT4_CREATE);
    }
  }
  return true;
}

// The temporary ext4 image is made in a folder that exists.
[[nodiscard]] bool CheckImageFolder(Card& card, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path image(std::u8string(path.begin(), path.end()));
  if (path.empty() || !image.has_filename() || !fs::is_directory(image.parent_path(), error)) {
    Sink(card).Log("PHY:Ext4 image %s cannot be created: its folder does not exist\n", path.c_str());
    return Fail(card, ERR_EXT4_CREATE);
  }
  return true;
}

}  // namespace

const char* ForeignCompression(std::span<const std::uint8_t> head) {
  for (const Signature& s : kForeignCompressions) {
    if (head.size() >= s.size && std::memcmp(head.data(), s.bytes.data(), s.size) == 0) return s.name;
  }
  return nullptr;
}

bool CheckInputContents(Card& card, const FormatRequest& request, const LayoutRequest& layout, std::uint32_t cardSectors,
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
      Sink(card).Log("PHY:%s\n", refusal.c_str());
      return Fail(card, ERR_NO_DATA_PARTITION);
    }
  }
  const std::uint64_t bootSectors =
      partitioning ? std::uint64_t{static_cast<std::uint32_t>(layout.partition2Sectors) >> 11} * kSectorsPerMiB
                   : info.Length[Entry(CardPartition::Boot)] / 512;
  return CheckBootImage(card, request.bootImagePath, bootSectors) && CheckPartitionImage(card, request.rootFsImagePath, "RootFS") &&
         CheckPartitionImage(card, request.extraImagePath, "ExtraPartitionFS") && CheckCopyList(card, request.copyListPath) &&
         CheckImageFolder(card, request.ext4ImagePath);
}

}  // namespace cardprep
