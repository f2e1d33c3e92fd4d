// Whether the first sector of the FAT partition is a FAT boot sector that
// fits its partition, as the FAT format leaves it.
#pragma once

#include <cstdint>
#include <span>

namespace cardprep {

// `sector`: the partition's first 512 bytes; the partition starts at card
// sector `first` and holds `sectors` sectors.
[[nodiscard]] bool IsValidFatBootSector(std::span<const std::uint8_t, 512> sector, std::uint64_t first,
                                        std::uint64_t sectors);

}  // namespace cardprep
