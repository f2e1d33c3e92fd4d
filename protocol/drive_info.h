// The layout record of one drive, as ListDrives sends it and as the open
// drive keeps it.  Entry 0 is the whole drive, entries 1 to 7 its partitions.
// Header-only: the client decodes the records with the same definitions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/le.h"

inline constexpr std::size_t kDriveInfoSize = 232;
inline constexpr std::size_t kDriveLabelSize = 32;
inline constexpr int kLayoutEntries = 8;

struct DriveInfo {
  std::uint32_t Drive = 0;
  std::uint32_t Reserved = 0;
  std::array<std::uint64_t, kLayoutEntries> Offset{};
  std::array<std::uint64_t, kLayoutEntries> Length{};
  std::array<std::int32_t, kLayoutEntries> Letter{};
  std::array<std::uint32_t, kLayoutEntries> Type{};
  std::array<char, kDriveLabelSize> Label{};
};

namespace drive_info_layout {
inline constexpr std::size_t kDrive = 0;
inline constexpr std::size_t kReserved = 4;
inline constexpr std::size_t kOffset = 8;
inline constexpr std::size_t kLength = 72;
inline constexpr std::size_t kLetter = 136;
inline constexpr std::size_t kType = 168;
inline constexpr std::size_t kLabel = 200;
}  // namespace drive_info_layout

inline void EncodeDriveInfo(const DriveInfo& info, std::span<std::uint8_t, kDriveInfoSize> out) {
  namespace L = drive_info_layout;
  std::uint8_t* p = out.data();
  le::Put32(p, L::kDrive, info.Drive);
  le::Put32(p, L::kReserved, info.Reserved);
  for (std::size_t i = 0; i < kLayoutEntries; ++i) {
    le::Put64(p, L::kOffset + 8 * i, info.Offset[i]);
    le::Put64(p, L::kLength + 8 * i, info.Length[i]);
    le::Put32(p, L::kLetter + 4 * i, static_cast<std::uint32_t>(info.Letter[i]));
    le::Put32(p, L::kType + 4 * i, info.Type[i]);
  }
  for (std::size_t i = 0; i < kDriveLabelSize; ++i) p[L::kLabel + i] = static_cast<std::uint8_t>(info.Label[i]);
}

inline DriveInfo DecodeDriveInfo(std::span<const std::uint8_t, kDriveInfoSize> in) {
  namespace L = drive_info_layout;
  const std::uint8_t* p = in.data();
  DriveInfo info;
  info.Drive = le::Get32(p, L::kDrive);
  info.Reserved = le::Get32(p, L::kReserved);
  for (std::size_t i = 0; i < kLayoutEntries; ++i) {
    info.Offset[i] = le::Get64(p, L::kOffset + 8 * i);
    info.Length[i] = le::Get64(p, L::kLength + 8 * i);
    info.Letter[i] = static_cast<std::int32_t>(le::Get32(p, L::kLetter + 4 * i));
    info.Type[i] = le::Get32(p, L::kType + 4 * i);
  }
  for (std::size_t i = 0; i < kDriveLabelSize; ++i) info.Label[i] = static_cast<char>(p[L::kLabel + i]);
  return info;
}
