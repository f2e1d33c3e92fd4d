#include "cardprep/card_reader.h"

#include <algorithm>
#include <limits>

#include "disk/physical_drive.h"

namespace cardprep {

DriveCardReader::DriveCardReader(CPhysicalDrive& drive) { m_bound = m_whole.SelectPartition(drive, 0, kLayoutRange, 0); }

bool DriveCardReader::Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* into) {
  // Partition I/O counts sectors in 32 signed bits.
  if (sector > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
  return IsOpen() && m_whole.ReadSectors(static_cast<std::int32_t>(sector), count, into);
}

HostCardReader::~HostCardReader() {
  if (platform::IsValid(m_file)) platform::Close(m_file);
}

bool HostCardReader::Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* into) {
  if (sector > m_sectors || count > m_sectors - sector) return false;
  if (!platform::Seek(m_file, sector * kSectorSize)) return false;
  const std::uint64_t size = std::uint64_t{count} * kSectorSize;
  std::uint64_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - have, 1u << 30));
    if (!platform::Read(m_file, into + have, ask, &got) || got == 0) return false;
    have += got;
  }
  return true;
}

}  // namespace cardprep
