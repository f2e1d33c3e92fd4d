#include "tools/tavrix-ext4/card_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "disk/guid.h"
#include "protocol/le.h"

namespace tavrix_ext4 {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kMaxGptEntries = 128;

[[nodiscard]] bool ReadAt(platform::Handle file, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
  if (!platform::Seek(file, offset)) return false;
  std::size_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    if (!platform::Read(file, into + have, static_cast<std::uint32_t>(size - have), &got) || got == 0) return false;
    have += got;
  }
  return true;
}

std::optional<PartitionPlace> FromGpt(platform::Handle file, int number) {
  std::array<std::uint8_t, kSector> header{};
  if (!ReadAt(file, kSector, header.data(), header.size()) || std::memcmp(header.data(), "EFI PART", 8) != 0) {
    return std::nullopt;
  }
  const std::uint64_t entriesAt = le::Get64(header.data(), 72) * kSector;
  const std::uint32_t count = std::min<std::uint32_t>(le::Get32(header.data(), 80), kMaxGptEntries);
  const std::uint32_t entrySize = le::Get32(header.data(), 84);
  if (entrySize < 128 || entrySize > 4096) return std::nullopt;
  static const GuidBytes kDataType = *ParseGuid(kEfiSystemGuid);
  std::vector<std::uint8_t> entry(entrySize);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadAt(file, entriesAt + std::uint64_t{i} * entrySize, entry.data(), entry.size())) return std::nullopt;
    const bool unused = std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; });
    if (unused) continue;
    const bool wanted = number > 0 ? static_cast<int>(i) + 1 == number
                                   : std::memcmp(entry.data(), kDataType.data(), kDataType.size()) == 0;
    if (!wanted) continue;
    const std::uint64_t first = le::Get64(entry.data(), 32), last = le::Get64(entry.data(), 40);
    if (last < first) return std::nullopt;
    return PartitionPlace{static_cast<int>(i) + 1, first * kSector, (last - first + 1) * kSector};
  }
  return std::nullopt;
}

std::optional<PartitionPlace> FromMbr(platform::Handle file, int number) {
  std::array<std::uint8_t, kSector> mbr{};
  if (!ReadAt(file, 0, mbr.data(), mbr.size()) || mbr[510] != 0x55 || mbr[511] != 0xAA) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr.data() + 446 + 16 * i;
    const std::uint8_t type = e[4];
    if (type == 0) continue;
    if (number > 0 ? i + 1 != number : type != 0x83) continue;
    return PartitionPlace{i + 1, std::uint64_t{le::Get32(e, 8)} * kSector, std::uint64_t{le::Get32(e, 12)} * kSector};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PartitionPlace> FindPartition(platform::Handle file, int number) {
  if (auto gpt = FromGpt(file, number)) return gpt;
  return FromMbr(file, number);
}

bool HasExt4Superblock(platform::Handle file, std::uint64_t offset) {
  std::array<std::uint8_t, 2> magic{};
  return ReadAt(file, offset + 1024 + 56, magic.data(), magic.size()) && le::Get16(magic.data(), 0) == 0xEF53;
}

bool HasFatBootSector(platform::Handle file, std::uint64_t offset) {
  std::array<std::uint8_t, kSector> boot{};
  if (!ReadAt(file, offset, boot.data(), boot.size()) || boot[510] != 0x55 || boot[511] != 0xAA) return false;
  // The file-system type of FAT12/16 sits at byte 54, that of FAT32 at 82.
  return std::memcmp(boot.data() + 54, "FAT", 3) == 0 || std::memcmp(boot.data() + 82, "FAT32", 5) == 0;
}

namespace {

// A partition named that holds no ext4: what it is, and where the data
// partition is when the table has one.
std::string NotTheDataPartition(platform::Handle file, std::uint64_t offset, const ImageLocation& image) {
  std::string text =
      HasFatBootSector(file, offset)
          ? "partition " + std::to_string(image.partition) + " is the FAT partition, not the ext4 data partition"
          : "partition " + std::to_string(image.partition) + " holds no ext4 (no superblock at offset " +
                std::to_string(offset) + ")";
  const std::optional<PartitionPlace> data = FindPartition(file, 0);
  if (data && data->number != image.partition) {
    text += "; the data partition is " + std::to_string(data->number) + " (" + image.path + ":" +
            std::to_string(data->number) + ")";
  }
  return text;
}

}  // namespace

std::string MountFailureReason(platform::Handle file, std::uint64_t offset, const ImageLocation& image,
                               const MountRefusal& refusal) {
  if (!HasExt4Superblock(file, offset)) {
    if (image.partition != 0) return NotTheDataPartition(file, offset, image);
    return "no ext4 here (no superblock at offset " + std::to_string(offset) +
           "; a whole card image takes IMAGE:N for partition N or IMAGE@OFFSET, e.g. @1M)";
  }
  std::array<std::uint8_t, 4> incompat{};
  if (ReadAt(file, offset + 1024 + 0x60, incompat.data(), incompat.size()) &&
      (le::Get32(incompat.data(), 0) & 0x4) != 0) {
    return "needs recovery (its journal holds transactions not yet replayed; e2fsck -fy replays them)";
  }
  if (!refusal.feature.empty()) {
    return std::string("it uses ") + refusal.feature + ", which the kit does not " +
           (refusal.forWriting ? "write (ls, cat, get and stat still read it)" : "read");
  }
  return "damaged file system, or one the kit does not take (--verbose shows the kit's codes)";
}

}  // namespace tavrix_ext4
