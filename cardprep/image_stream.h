// Writes an image from its source to one or more copies on the card, chunk
// by chunk as it is read or unpacked: each chunk goes to every copy before
// the next is read, so the copies grow together, the image is read once and
// no buffer depends on its size.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "cardprep/image_source.h"
#include "cardprep/written_regions.h"
#include "core/result.h"

namespace cardprep {

class BootSignatures;
class SectorDevice;

// Where one copy of the image goes: its first sector on `device`, and the
// region its writes are recorded under for reading back.
struct ImageCopy {
  SectorDevice* device;
  std::uint64_t firstSector;
  WrittenRegions::RegionId region;
};

// How an image's last chunk ends on the card.
enum class ImageTail {
  WholeSectors,  // boot copies: the data padded to its sector
  ExtraSector,   // partition images: rest / 512 + 1 sectors, as they always were
};

// The step's positions from `first` to `last`, shared out over `total` bytes.
struct PositionSpan {
  std::int32_t first = 0;
  std::int32_t last = 1000;
  std::uint64_t total = 0;
  [[nodiscard]] std::int32_t At(std::uint64_t done) const;
};

struct ImageStreamPlan {
  ImageTail tail = ImageTail::ExtraSector;
  PositionSpan positions;
  // With it, each copy's first sector is handed to it instead of written.
  BootSignatures* signatures = nullptr;
  // The line of a failed write of `count` sectors at the copy's `sector`.
  std::function<std::string(std::uint64_t sector, std::uint32_t count)> writeFailureLine;
  // The line of a source that cannot be read or unpacked, given its reason
  // (ImageSource::Failure); the card then holds what was written so far.
  std::function<std::string(const std::string& why)> sourceFailureLine;
};

// Writes the whole image to every copy.  When the source fails and can be
// read another way (Retry), everything is written again from the start and
// what was recorded of the failed attempt forgotten.  Positions go to the
// card's sink.  Fails with ERR_WRITE on a failed write, ERR_IMAGE_READ when
// the source fails for good.
[[nodiscard]] Status StreamImage(Card& card, ImageSource& source, std::span<const ImageCopy> copies,
                                 const ImageStreamPlan& plan, WrittenRegions* written);

// Sectors that `dataBytes` of image take on a copy under `tail`.
std::uint64_t ImageSectors(std::uint64_t dataBytes, ImageTail tail);

}  // namespace cardprep
