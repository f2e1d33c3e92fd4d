// The state of the data partition's ext4 file system, told from its
// superblock alone: nothing is mounted, nothing replayed.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/card_check_report.h"

namespace cardprep {

// The superblock's sectors are the partition's sectors 2 and 3; this many
// bytes of them are read.
inline constexpr std::uint32_t kSuperblockOffsetSectors = 2;
inline constexpr std::size_t kSuperblockBytes = 1024;

// Ok for a clean file system; NeedsRecovery when its journal holds
// transactions not yet replayed; Invalid when it recorded errors or was
// left without being unmounted; Missing without an ext4 superblock.
[[nodiscard]] CheckState Ext4StateOf(std::span<const std::uint8_t, kSuperblockBytes> superblock);

}  // namespace cardprep
