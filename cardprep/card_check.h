// The card check: reads a card and reports, part by part, whether it is
// what a finished full format leaves (the table's layout, the FAT boot
// sector, the boot signatures and copies, the root copies, the extra image,
// the ext4 state), comparing with the images when they are given.  It only
// reads: no write, no journal replay.
#pragma once

#include <string>

#include "core/result.h"
#include "cardprep/card_reader.h"
#include "core/progress.h"
#include "protocol/card_check_report.h"

namespace cardprep {

// The images to compare with; an empty path was not given.
struct CardCheckImages {
  std::string boot;
  std::string root;
  std::string extra;
};

// Fills *report (verdict included) and logs a "CHK:" line per part, with
// progress 0 to 1000 over the bytes read.  Fails with ERR_IMAGE_READ and a
// line naming the file when a given image cannot be read; the card is then
// not read at all, or no further.
[[nodiscard]] Status CheckCard(CardReader& card, const CardCheckImages& images, CProgress& progress,
                               CardCheckReport* report);

// The verdict on the parts: without any boot signature a format did not
// finish (incomplete); with signatures, anything wrong is damage; with only
// some signatures, or a journal to replay, the card is incomplete.
[[nodiscard]] CheckVerdict JudgeCard(const CardCheckReport& report);

}  // namespace cardprep
