// Root file-system and extra partition images: written sector for sector into
// one or three partitions, chunk by chunk as they are read or unpacked.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cardprep/image_source.h"
#include "cardprep/written_regions.h"
#include "core/result.h"

// Measures a root or extra image (`what` names it in the lines: "RootFS",
// "ExtraPartitionFS") before anything is written; fails when it is missing,
// too large, or cannot be written at all (a zip file, a damaged archive).
[[nodiscard]] Status MeasurePartitionImage(const std::string& path, const char* what, cardprep::ImageMeasure* measure);

// Writes the image at `path` to the targets that start at `starts` (sectors
// of the card's drive, one or three), each `lengthSectors` long; three equal
// starts are one target.  The image is raw, an LZMA container (when
// IsCompressedImageName accepts the path) or an xz, gzip or zstd archive;
// `measured` is what the layout stage found of it (measured here when
// nothing is given).  Whatever it unpacks to must fit its target before
// anything is written.  With `written`, the writes are recorded there for reading back (one
// target is taken for partition 7, the extra image).
[[nodiscard]] Status WritePartitionImage(cardprep::Card& card, const std::string& path, std::uint32_t lengthSectors,
                                         std::span<const std::uint32_t> starts,
                                         cardprep::WrittenRegions* written = nullptr,
                                         const cardprep::ImageMeasure* measured = nullptr);

namespace cardprep {
// Sectors that `dataBytes` of image take on a target: whole 1 MiB chunks,
// and a last chunk of (rest / 512 + 1) sectors.
std::uint64_t ImageTargetSectors(std::uint64_t dataBytes);
}  // namespace cardprep
