// How the card preparation reports a failure: the reason goes to g_ErrorCode
// and the stage returns false.
#pragma once

#include "core/state.h"
#include "protocol/error_codes.h"

namespace cardprep {

[[nodiscard]] inline bool Fail(ErrorCode code) {
  g_ErrorCode = static_cast<std::int32_t>(code);
  return false;
}

// Host files are handled as signed 32-bit lengths; anything from 2 GiB on is
// refused rather than mis-sized.
inline constexpr std::uint64_t kMaxImageFileBytes = 0x7FFFFFFFu;

}  // namespace cardprep
