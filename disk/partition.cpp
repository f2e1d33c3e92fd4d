#include "disk/partition.h"

#include <new>

#include "disk/physical_drive.h"

namespace {

constexpr std::uint64_t kMapWordBytes = 32 * kChunkBytes;  // 32 MiB per map word

// Moves exactly `size` bytes, continuing partial transfers; a transfer that
// moves nothing is a failure (a short transfer must not pass as complete).
[[nodiscard]] bool MoveAll(platform::Handle h, std::uint8_t* data, std::uint64_t size, bool write) {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const auto piece = static_cast<std::uint32_t>(left > 0x40000000u ? 0x40000000u : left);
    std::uint32_t moved = 0;
    const bool ok =
        write ? platform::Write(h, data + done, piece, &moved) : platform::Read(h, data + done, piece, &moved);
    if (!ok || moved == 0) return false;
    done += moved;
  }
  return true;
}

void Count(DeviceIoCounts& counts, std::uint64_t bytes, bool write) {
  if (write) {
    ++counts.writes;
    counts.bytesWritten += bytes;
  } else {
    ++counts.reads;
    counts.bytesRead += bytes;
  }
}

}  // namespace

CPartition::~CPartition() { DropHostFile(); }

void CPartition::DropHostFile() {
  if (platform::IsValid(m_hFile)) platform::Close(m_hFile);
  m_hFile = platform::kInvalidHandle;
  m_pWrittenMap.reset();
  m_nWrittenMapWords = 0;
}

bool CPartition::SelectPartition(CPhysicalDrive& drive, std::int32_t index, std::uint32_t startSector,
                                 std::uint32_t sectorCount) {
  m_nPartition = index;
  m_pDrive = &drive;
  DropHostFile();
  if (startSector == kLayoutRange) {
    if (index < 0 || index >= kLayoutEntries) {
      // Not an entry of the layout: nothing to bind to.
      m_nOffset = 0;
      m_nLength = 0;
      m_nStartSector = 0;
      return false;
    }
    const auto i = static_cast<std::size_t>(index);
    m_nOffset = drive.m_Info.Offset[i];
    m_nLength = drive.m_Info.Length[i];
    m_nStartSector = static_cast<std::uint32_t>(m_nOffset / kSectorSize);
  } else {
    m_nStartSector = startSector;
    m_nOffset = std::uint64_t{startSector} * kSectorSize;
    m_nLength = std::uint64_t{sectorCount} * kSectorSize;
  }
  return drive.IsOpen();
}

bool CPartition::AttachHostFile(platform::Handle file, std::uint64_t length, bool trackWrittenChunks,
                                std::uint64_t fileOffset) {
  if (file != m_hFile) DropHostFile();
  m_pWrittenMap.reset();
  m_nWrittenMapWords = 0;
  m_pDrive = nullptr;
  m_hFile = file;
  m_nStartSector = 0;
  m_nOffset = fileOffset;
  m_nLength = length;
  if (!trackWrittenChunks) return true;
  const std::uint64_t words = length / kMapWordBytes + 1;
  if (words > 0xFFFFFFFFu) {
    DropHostFile();
    return false;
  }
  m_pWrittenMap.reset(new (std::nothrow) std::uint32_t[words]());
  if (!m_pWrittenMap) {
    DropHostFile();
    return false;
  }
  m_nWrittenMapWords = static_cast<std::uint32_t>(words);
  return true;
}

bool CPartition::IsChunkWritten(std::uint32_t chunk) const {
  if (!m_pWrittenMap || chunk / 32 >= m_nWrittenMapWords) return false;
  return (m_pWrittenMap[chunk / 32] >> (chunk % 32) & 1u) != 0;
}

bool CPartition::IsOpen() const {
  if (m_pDrive != nullptr) return m_pDrive->IsOpen();
  return platform::IsValid(m_hFile);
}

bool CPartition::Transfer(std::int32_t sector, std::uint32_t count, void* buffer, bool write) {
  // Nothing before the partition's start or past its end is ever touched.
  if (sector < 0) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(sector) + count;
  if (end > m_nLength / kSectorSize) return false;
  const std::uint64_t bytes = std::uint64_t{count} * kSectorSize;

  platform::Handle h = platform::kInvalidHandle;
  std::int64_t offset = 0;
  if (m_pDrive != nullptr) {
    if (!m_pDrive->IsOpen()) return false;
    // The drive position is a signed 32-bit sector sum: transfers reach at
    // most sector 2^31 - 1 of the drive.
    const auto sum = static_cast<std::int32_t>(m_nStartSector + static_cast<std::uint32_t>(sector));
    offset = std::int64_t{sum} * kSectorSize;
    if (offset < 0) return false;
    // A layout entry may point past the medium; an image file must not grow
    // where a card could not.
    if (static_cast<std::uint64_t>(offset) + bytes > m_pDrive->m_Info.Length[0]) return false;
    h = m_pDrive->m_hDrive;
  } else {
    if (!platform::IsValid(m_hFile)) return false;
    offset = static_cast<std::int64_t>(m_nOffset) + std::int64_t{sector} * kSectorSize;
    h = m_hFile;
  }
  if (!platform::Seek(h, static_cast<std::uint64_t>(offset))) return false;
  Count(m_IoCounts, bytes, write);
  if (m_pDrive != nullptr) Count(m_pDrive->m_IoCounts, bytes, write);
  return MoveAll(h, static_cast<std::uint8_t*>(buffer), bytes, write);
}

bool CPartition::ReadSectors(std::int32_t sector, std::uint32_t count, void* buffer) {
  return Transfer(sector, count, buffer, false);
}

bool CPartition::WriteSectors(std::int32_t sector, std::uint32_t count, const void* buffer) {
  // Transfer only reads from the buffer when writing.
  if (!Transfer(sector, count, const_cast<void*>(buffer), true)) return false;
  if (m_pDrive == nullptr && m_pWrittenMap) MarkWritten(sector, count);
  return true;
}

bool CPartition::Flush() {
  if (m_pDrive != nullptr) return m_pDrive->Flush();
  ++m_IoCounts.flushes;
  return platform::IsValid(m_hFile) && platform::Flush(m_hFile);
}

void CPartition::MarkWritten(std::int32_t sector, std::uint32_t count) {
  if (count == 0) return;
  const std::int64_t s = sector;
  const std::int64_t first = s >> 11;
  const std::int64_t chunks = (((s + count - 1) | 0x7FF) - (s & ~std::int64_t{0x7FF}) + 1) / kChunkSectors;
  for (std::int64_t c = first; c < first + chunks; ++c) {
    const auto word = static_cast<std::uint64_t>(c) / 32;
    if (word >= m_nWrittenMapWords) break;
    m_pWrittenMap[word] |= 1u << (static_cast<std::uint64_t>(c) % 32);
  }
}
