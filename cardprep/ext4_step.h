// The card's ext4 data partition: built in a host file of the partition's
// size, then copied onto partition 6.
#pragma once

#include <cstdint>

#include "cardprep/format_inputs.h"
#include "cardprep/written_regions.h"
#include "cardprep/format_request.h"
#include "core/result.h"
#include "ext4part/ext3_partition.h"

namespace cardprep {

struct Card;

inline constexpr const char* kDataVolumeLabel = "TVUSER";

// Creates the image file, a fresh file system in it and the copy list's
// files.  `image` keeps the file open for the caller; `file` learns which
// file was taken, also when a later step fails.
[[nodiscard]] Status BuildExt4Image(Card& card, const FormatRequest& request, CExt3Partition& image,
                                    TemporaryImage& file);

// Copies `image` into partition 6 of the card's drive through `data`, reopening drive
// `driveNumber` once when the device went away.  With `written`, the chunks
// copied are recorded there for reading back (against `image`, which must
// stay open until then).
[[nodiscard]] Status CopyExt4ToCard(Card& card, const FormatRequest& request, std::int32_t driveNumber,
                                    CExt3Partition& image, CExt3Partition& data, WrittenRegions* written = nullptr);

}  // namespace cardprep
