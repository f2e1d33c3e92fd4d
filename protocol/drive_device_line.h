// The device path of a listed drive travels as a log line before the
// ListDrives reply: the record keeps its layout, and a peer that does not
// know the line prints or ignores it as any other log line.
//
// Header-only: the service writes the line with the same definitions that
// the client reads it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kDriveDevicePrefix = "PHY:device of drive ";

struct DriveDevice {
  std::uint32_t drive = 0;
  std::string path;
};

// "PHY:device of drive 1: /dev/sdb\n"
inline std::string DriveDeviceLine(std::uint32_t drive, std::string_view path) {
  return std::string(kDriveDevicePrefix) + std::to_string(drive) + ": " + std::string(path) + "\n";
}

// The drive and path of such a line (its line end optional); none for any
// other line.
inline std::optional<DriveDevice> ParseDriveDeviceLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, kDriveDevicePrefix.size()) != kDriveDevicePrefix) return std::nullopt;
  line.remove_prefix(kDriveDevicePrefix.size());
  DriveDevice device;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
    device.drive = device.drive * 10 + static_cast<std::uint32_t>(line[digits] - '0');
    ++digits;
  }
  if (digits == 0 || line.substr(digits, 2) != ": " || line.size() == digits + 2) return std::nullopt;
  device.path = std::string(line.substr(digits + 2));
  return device;
}
