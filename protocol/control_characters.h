// Names on a card may hold bytes a terminal or a line-based file takes as
// commands (new line, carriage return, escape).  Such a byte is written as
// \xHH wherever a name is shown; every other byte, the backslash included,
// is shown as it is, so names without control characters look as before.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] constexpr bool IsControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x01 && byte <= 0x1f) || byte == 0x7f;
}

[[nodiscard]] constexpr bool HoldsControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (IsControlCharacter(c)) return true;
  }
  return false;
}

[[nodiscard]] inline std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (!IsControlCharacter(c)) {
      shown += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0x0f];
  }
  return shown;
}
