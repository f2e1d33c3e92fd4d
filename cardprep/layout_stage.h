// Stage 0 of the card preparation: the image sizes decide the layout; a card
// without it is partitioned; the drive is opened again either way.
#pragma once

#include <cstdint>

#include "cardprep/format_request.h"
#include "cardprep/image_source.h"
#include "core/result.h"

namespace cardprep {

struct Card;

// What the layout stage found of the root and extra images (when given), for
// their writers: an archive that stores no size is unpacked only once to
// count it.
struct PartitionImageMeasures {
  ImageMeasure root;
  ImageMeasure extra;
};

// On success the drive is open again with its new layout, which has a
// partition 6; *driveNumber is the drive's number (for reopening later).
[[nodiscard]] Status PrepareLayout(Card& card, const FormatRequest& request, std::int32_t* driveNumber,
                                   PartitionImageMeasures* measures);

}  // namespace cardprep
