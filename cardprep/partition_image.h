// Root file-system and extra partition images: written sector for sector into
// one or three partitions, chunk by chunk.
#pragma once

#include <cstdint>
#include <string>

#include "cardprep/written_regions.h"

inline constexpr std::uint32_t kRootPieceLimitMiB = 2047;
inline constexpr std::uint32_t kExtraPieceLimitMiB = 768;

// Writes the image at `path` (an LZMA container when IsCompressedImageName
// accepts the path, else raw) to the targets that start at the three sectors
// of the card's drive, each `lengthSectors` long; equal starts mean one target.  Raw
// images are read in pieces of at most `pieceLimitMiB`.  False with
// the card's error code set on failure.  With `written`, the writes are recorded there
// for reading back (one target is taken for partition 7, the extra image).
[[nodiscard]] bool WritePartitionImage(cardprep::Card& card, const std::string& path, std::uint32_t lengthSectors, std::uint32_t start1,
                                       std::uint32_t start2, std::uint32_t start3, std::uint32_t pieceLimitMiB,
                                       cardprep::WrittenRegions* written = nullptr);

namespace cardprep {
// Sectors that `dataBytes` of image take on a target: whole 1 MiB chunks,
// and a last chunk of (rest / 512 + 1) sectors.
std::uint64_t ImageTargetSectors(std::uint64_t dataBytes);
}  // namespace cardprep
