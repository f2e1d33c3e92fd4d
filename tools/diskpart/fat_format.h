// FAT file systems through mkfs.fat, written at a partition's place inside
// the whole drive (image file or block device).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/diskpart/script_line.h"

namespace diskpart {

struct FatRequest {
  std::string devicePath;
  bool blockDevice = false;
  std::uint64_t startSector = 0;  // 512-byte sectors
  std::uint64_t sectorCount = 0;
  FatKind kind = FatKind::Fat32;
  std::optional<std::string> label;
};

// The mkfs.fat arguments (after the program name): the file system at the
// partition's offset with the hidden-sector count set to it, and the size in
// KiB so that nothing past the partition is touched.
std::vector<std::string> MkfsFatArguments(const FatRequest& request);

// Runs mkfs.fat (from the system folders, never through PATH) without a
// shell and waits for it.  False with `error` set when it cannot be started
// or fails.
[[nodiscard]] bool FormatFat(const FatRequest& request, std::string* error);

}  // namespace diskpart
