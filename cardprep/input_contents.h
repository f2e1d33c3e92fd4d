// What the full format's host inputs hold, and whether the layout fits the
// card, checked before its first write to the card: the images are there,
// readable and of their kind (no zip file, an archive that unpacks, the
// boot image fitting its slot), the copy list is made of whole records whose paths end, the
// temporary image's folder exists.  A check that fails gives one line naming
// the file (or the sizes) and the reason, with the code that the stage
// meeting the fault later would answer; the card stays as it was.
#pragma once

#include <cstdint>

#include "cardprep/format_request.h"
#include "cardprep/layout.h"
#include "core/result.h"
#include "protocol/drive_info.h"

namespace cardprep {

// `partitioning`: the card does not carry the layout yet, so it will be
// partitioned for `layout`; otherwise `info` is the layout it keeps.
[[nodiscard]] Status CheckInputContents(const FormatRequest& request, const LayoutRequest& layout,
                                        std::uint32_t cardSectors, bool partitioning, const DriveInfo& info);

}  // namespace cardprep
