#include "cardprep/fat_boot_sector.h"

#include "protocol/le.h"

namespace cardprep {
namespace {

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool IsValidFatBootSector(std::span<const std::uint8_t, 512> sector, std::uint64_t first, std::uint64_t sectors) {
  const std::uint8_t* b = sector.data();
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  if (!(b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90))) return false;
  const std::uint32_t bytesPerSector = le::Get16(b, 11);
  const std::uint32_t perCluster = b[13];
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) return false;
  if (!IsPowerOfTwo(perCluster) || perCluster > 128) return false;
  if (le::Get16(b, 14) == 0 || b[16] == 0 || b[21] < 0xF0) return false;
  const std::uint64_t total = le::Get16(b, 19) != 0 ? le::Get16(b, 19) : le::Get32(b, 32);
  const std::uint32_t fatSize = le::Get16(b, 22) != 0 ? le::Get16(b, 22) : le::Get32(b, 36);
  if (total == 0 || fatSize == 0) return false;
  // The file system lies inside its partition, which it knows by its start.
  if (total * (bytesPerSector / 512) > sectors) return false;
  return le::Get32(b, 28) == first;
}

}  // namespace cardprep
