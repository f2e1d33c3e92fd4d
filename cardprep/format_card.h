// The FormatCard command: the quick FAT32 format and the full card
// preparation.  Failures leave their reason in the card (Card::m_ErrorCode).
#pragma once

#include "cardprep/card.h"
#include "cardprep/format_inputs.h"
#include "cardprep/format_request.h"

// Quick format: one FAT32 partition over the whole card; the drive is closed
// afterwards.
[[nodiscard]] bool QuickFormat(cardprep::Card& card);

// The full preparation with its frame: timing, the progress plan (15 steps,
// 16 when the request asks to read back what was written) and
// the clean-up that also runs after a failure.
[[nodiscard]] bool FullFormat(cardprep::Card& card, const cardprep::FormatRequest& request);

// The stages in order; stops at the first that fails.  `ext4Image` learns
// which file the ext4 image was built in.
[[nodiscard]] bool PrepareCard(cardprep::Card& card, const cardprep::FormatRequest& request, cardprep::TemporaryImage& ext4Image);
