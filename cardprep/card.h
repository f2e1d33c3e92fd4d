// The card one session prepares or checks: its open drive (whose m_pProgress
// is the session's sink) and the reason of the first failure, which the
// session's reply carries.  Every stage receives it, so two sessions never
// see each other's drive or failure.
#pragma once

#include <cstdint>

#include "disk/physical_drive.h"
#include "protocol/error_codes.h"

namespace cardprep {

struct Card {
  explicit Card(CPhysicalDrive& drive) : m_Drive(drive) {}

  CProgress& Progress() const { return *m_Drive.m_pProgress; }

  CPhysicalDrive& m_Drive;
  std::int32_t m_ErrorCode = 0;
  // The format passed its checks and went to work: a refused one has not
  // begun, and its log ends with the reason.
  bool m_Started = false;
};

// How a stage reports a failure: the reason goes to the card, the stage
// returns false.
[[nodiscard]] inline bool Fail(Card& card, ErrorCode code) {
  card.m_ErrorCode = static_cast<std::int32_t>(code);
  return false;
}

// Host files are handled as signed 32-bit lengths; anything from 2 GiB on is
// refused rather than mis-sized.
inline constexpr std::uint64_t kMaxImageFileBytes = 0x7FFFFFFFu;

}  // namespace cardprep
