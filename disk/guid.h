// GUIDs as GPT stores them: the first three fields little-endian, the last
// eight bytes as they stand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using GuidBytes = std::array<std::uint8_t, 16>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case); nothing
// for any other text.
[[nodiscard]] std::optional<GuidBytes> ParseGuid(std::string_view text);

inline constexpr std::string_view kBasicDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline constexpr std::string_view kEfiSystemGuid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
