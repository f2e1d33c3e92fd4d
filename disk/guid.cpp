#include "disk/guid.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<GuidBytes> ParseGuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // Bytes in the order the text shows them.
  std::array<std::uint8_t, 16> shown{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    shown[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GuidBytes stored{};
  static constexpr std::array<std::size_t, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < 16; ++i) stored[i] = shown[kOrder[i]];
  return stored;
}
