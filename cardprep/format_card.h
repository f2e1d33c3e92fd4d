// The FormatCard command: the quick FAT32 format and the full card
// preparation.  A failure comes back with its reply code and line.
#pragma once

#include "cardprep/card.h"
#include "cardprep/format_inputs.h"
#include "cardprep/format_request.h"
#include "core/result.h"

// Quick format: one FAT32 partition over the whole card; the drive is closed
// afterwards.
[[nodiscard]] Status QuickFormat(cardprep::Card& card);

// The full preparation with its frame: timing, the progress plan (15 steps,
// 16 when the request asks to read back what was written) and
// the clean-up that also runs after a failure.  The failure's line is
// logged before the clean-up (the time line closes the log), so the
// returned failure holds only the code.
[[nodiscard]] Status FullFormat(cardprep::Card& card, const cardprep::FormatRequest& request);

// The stages in order; stops at the first that fails.  `ext4Image` learns
// which file the ext4 image was built in.
[[nodiscard]] Status PrepareCard(cardprep::Card& card, const cardprep::FormatRequest& request,
                                 cardprep::TemporaryImage& ext4Image);
