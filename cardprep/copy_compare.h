// Reads the copies of an image that the format keeps on the card (the three
// boot slots, the three root partitions, the extra partition) side by side,
// chunk by chunk, and compares them with each other and with the image
// they should hold.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "cardprep/card_reader.h"
#include "cardprep/check_images.h"
#include "protocol/card_check_report.h"

namespace cardprep {

struct CopySet {
  std::array<std::uint64_t, 3> starts{};  // card sectors
  int count = 1;
  std::uint64_t sectors = 0;  // each copy's room
  // Bit k: copy k's first sector is not compared (a boot slot whose
  // signature sector is withheld or spoiled; the signatures are judged apart).
  std::uint8_t skipFirstSector = 0;
};

struct CompareOutcome {
  CheckPart copies{CheckState::Ok, 0, 0};  // Ok, Differs or Unreadable (copy and sector of the first)
  CheckPart image{CheckState::NotCompared, 0, 0};
  bool imageUnreadable = false;  // the image file failed while it was read
};

// Compares over the copies' whole room, or with `image` over the sectors
// the image takes (an image larger than the room differs at the room's
// end).  `onRead` hears the sectors read from the card as the work goes on.
[[nodiscard]] CompareOutcome CompareCopies(CardReader& card, const CopySet& set, CheckImage* image,
                                           const std::function<void(std::uint64_t sectors)>& onRead);

// The sectors CompareCopies reads from the card for `set` and an image of
// `imageSectors` (0: none).
std::uint64_t SectorsToCompare(const CopySet& set, std::uint64_t imageSectors);

}  // namespace cardprep
