#include "cardprep/copy_compare.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/io_buffer.h"

namespace cardprep {
namespace {

constexpr std::uint32_t kCompareSectors = kChunkSectors;

bool SameSector(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t sector) {
  const std::size_t at = std::size_t{sector} * kSectorSize;
  return std::memcmp(a + at, b + at, kSectorSize) == 0;
}

struct Difference {
  std::uint64_t sector;
  int copy;  // 0-based
};

// The earlier of two differences (by sector, then copy).
void KeepFirst(std::optional<Difference>& kept, Difference found) {
  if (!kept || found.sector < kept->sector || (found.sector == kept->sector && found.copy < kept->copy)) kept = found;
}

// The first sector of the chunk at `offset` where a copy differs from the
// others.  The reference is copy 1, except for a first sector that copy 1
// does not take part in.
std::optional<Difference> CopiesDiffer(const std::array<IoBuffer, 3>& copy, const CopySet& set, std::uint64_t offset,
                                       std::uint32_t count) {
  std::optional<Difference> found;
  const auto skipped = [&](int k, std::uint32_t s) {
    return offset + s == 0 && (set.skipFirstSector & (1u << k)) != 0;
  };
  // Equal to copy 1 throughout says nothing when copy 1 sits out a sector.
  const bool wholeChunks = !skipped(0, 0);
  for (int k = 1; k < set.count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (wholeChunks && std::memcmp(copy[i].data(), copy[0].data(), std::size_t{count} * kSectorSize) == 0) continue;
    for (std::uint32_t s = 0; s < count; ++s) {
      int reference = 0;
      if (skipped(0, s)) {
        reference = k;
        for (int r = k - 1; r >= 1; --r) {
          if (!skipped(r, s)) reference = r;
        }
      }
      if (skipped(k, s) || reference == k) continue;
      if (!SameSector(copy[i].data(), copy[static_cast<std::size_t>(reference)].data(), s)) {
        KeepFirst(found, {offset + s, k});
        break;
      }
    }
  }
  return found;
}

std::optional<Difference> ImageDiffers(const std::array<IoBuffer, 3>& copy, const IoBuffer& image, const CopySet& set,
                                       std::uint64_t offset, std::uint32_t count) {
  std::optional<Difference> found;
  for (int k = 0; k < set.count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (std::memcmp(copy[i].data(), image.data(), std::size_t{count} * kSectorSize) == 0) continue;
    for (std::uint32_t s = 0; s < count; ++s) {
      if (offset + s == 0 && (set.skipFirstSector & (1u << k)) != 0) continue;
      if (!SameSector(copy[i].data(), image.data(), s)) {
        KeepFirst(found, {offset + s, k});
        break;
      }
    }
  }
  return found;
}

CheckPart DiffersAt(const Difference& d) {
  return {CheckState::Differs, static_cast<std::uint8_t>(d.copy + 1), d.sector};
}

}  // namespace

std::uint64_t SectorsToCompare(const CopySet& set, std::uint64_t imageSectors) {
  const std::uint64_t extent = imageSectors == 0 ? set.sectors : std::min(imageSectors, set.sectors);
  return extent * static_cast<std::uint64_t>(set.count);
}

CompareOutcome CompareCopies(CardReader& card, const CopySet& set, CheckImage* image,
                             const std::function<void(std::uint64_t sectors)>& onRead) {
  CompareOutcome outcome;
  std::uint64_t extent = set.sectors;
  if (image != nullptr) {
    outcome.image = {CheckState::Ok, 0, 0};
    extent = std::min(image->Sectors(), set.sectors);
  }
  std::array<IoBuffer, 3> copy;
  for (IoBuffer& buffer : copy) buffer = IoBuffer(std::size_t{kCompareSectors} * kSectorSize);
  IoBuffer expected(image != nullptr ? std::size_t{kCompareSectors} * kSectorSize : 0);
  if (!copy[0] || !copy[1] || !copy[2] || (image != nullptr && !expected)) {
    outcome.copies = {CheckState::Unreadable, 1, 0};
    return outcome;
  }
  bool copiesFound = false, imageFound = false;
  for (std::uint64_t offset = 0; offset < extent && !(copiesFound && (image == nullptr || imageFound));) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCompareSectors, extent - offset));
    for (int k = 0; k < set.count; ++k) {
      if (!card.Read(set.starts[static_cast<std::size_t>(k)] + offset, count,
                     copy[static_cast<std::size_t>(k)].data())) {
        outcome.copies = {CheckState::Unreadable, static_cast<std::uint8_t>(k + 1), offset};
        return outcome;
      }
    }
    if (image != nullptr && !image->Read(offset, count, expected.data())) {
      outcome.imageUnreadable = true;
      return outcome;
    }
    if (!copiesFound) {
      if (const auto d = CopiesDiffer(copy, set, offset, count)) {
        outcome.copies = DiffersAt(*d);
        copiesFound = true;
      }
    }
    if (image != nullptr && !imageFound) {
      if (const auto d = ImageDiffers(copy, expected, set, offset, count)) {
        outcome.image = DiffersAt(*d);
        imageFound = true;
      }
    }
    if (onRead) onRead(std::uint64_t{count} * static_cast<std::uint64_t>(set.count));
    offset += count;
  }
  // The image does not fit: whatever the card holds, it is not all of it.
  if (image != nullptr && !imageFound && image->Sectors() > set.sectors) {
    outcome.image = {CheckState::Differs, 1, set.sectors};
  }
  return outcome;
}

}  // namespace cardprep
