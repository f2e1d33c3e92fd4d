#include <algorithm>

#include "cardprep/lzma_decoder.h"
#include "protocol/le.h"

namespace cardprep {

namespace {
// No decoder takes a smaller window.
constexpr std::uint64_t kSmallestWindow = 4096;
}  // namespace

std::array<std::uint8_t, kLzmaPropsSize> WindowForOutput(std::span<const std::uint8_t, kLzmaPropsSize> props,
                                                         std::uint64_t outputLimit) {
  std::array<std::uint8_t, kLzmaPropsSize> windowed{};
  std::copy(props.begin(), props.end(), windowed.begin());
  const std::uint64_t needed = std::clamp<std::uint64_t>(outputLimit, kSmallestWindow, UINT32_MAX);
  if (le::Get32(windowed.data(), 1) > needed) le::Put32(windowed.data(), 1, static_cast<std::uint32_t>(needed));
  return windowed;
}

}  // namespace cardprep
