// The card one session prepares or checks: its open drive, whose m_pProgress
// is the session's sink.  Every stage receives it, so two sessions never see
// each other's drive; a stage's failure comes back as its Status.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "disk/physical_drive.h"

namespace cardprep {

struct Card {
  explicit Card(CPhysicalDrive& drive) : m_Drive(drive) {}

  CProgress& Progress() const { return *m_Drive.m_pProgress; }

  CPhysicalDrive& m_Drive;
  // The format passed its checks and went to work: a refused one has not
  // begun, and its log ends with the reason.
  bool m_Started = false;
};

// Host files are handled as signed 32-bit lengths; anything from 2 GiB on is
// refused rather than mis-sized.
inline constexpr std::uint64_t kMaxImageFileBytes = 0x7FFFFFFFu;

}  // namespace cardprep
