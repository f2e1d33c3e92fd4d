// A region of the open drive, or a host image file, with 512-byte sector I/O
// relative to the region's start.  Base class of the ext4 partition.
#pragma once

#include <cstdint>
#include <memory>

#include "core/progress.h"
#include "platform/platform.h"

class CPhysicalDrive;

// Transfers and flushes that reached a drive or host file (one write is one
// positioned transfer, however many sectors it moves): what a card pays for
// in round trips.
struct DeviceIoCounts {
  std::uint64_t writes = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t reads = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t flushes = 0;
};

inline constexpr std::uint32_t kSectorSize = 512;
// Written-chunk map granularity: 2048 sectors (1 MiB) per bit.
inline constexpr std::uint32_t kChunkSectors = 2048;
inline constexpr std::uint64_t kChunkBytes = std::uint64_t{kChunkSectors} * kSectorSize;
// Bytes rounded up to whole sectors.
inline constexpr std::uint64_t RoundUpToSector(std::uint64_t bytes) {
  return (bytes + kSectorSize - 1) / kSectorSize * kSectorSize;
}
// startSector value of SelectPartition that takes the range from the layout.
inline constexpr std::uint32_t kLayoutRange = 0xFFFFFFFFu;

class CPartition {
 public:
  CPartition() = default;
  virtual ~CPartition();
  CPartition(const CPartition&) = delete;
  CPartition& operator=(const CPartition&) = delete;

  // Binds the partition to `drive` and drops a host file (and its map).  With
  // startSector == kLayoutRange the range is entry `index` (0 to 7) of
  // drive.m_Info, else `sectorCount` sectors from `startSector` and `index`
  // is only recorded.  True when the drive is open; the binding stays either
  // way.  An index outside 0 to 7 with kLayoutRange binds an empty range and
  // fails.
  [[nodiscard]] bool SelectPartition(CPhysicalDrive& drive, std::int32_t index, std::uint32_t startSector,
                                     std::uint32_t sectorCount);

  // `count` sectors at partition-relative `sector`; `buffer` holds count * 512
  // bytes.  A transfer that does not lie wholly inside the partition (and,
  // on the drive, inside the medium) fails without touching anything.
  [[nodiscard]] bool ReadSectors(std::int32_t sector, std::uint32_t count, void* buffer);
  [[nodiscard]] bool WriteSectors(std::int32_t sector, std::uint32_t count, const void* buffer);
  // Makes the writes so far durable on the drive or host file bound.
  [[nodiscard]] bool Flush();

  // Makes the partition a view of `length` bytes of an open host file from
  // byte `fileOffset` on (an image of a whole card holds its partitions at
  // their offsets).  The partition owns `file` from
  // now on (also when this fails) and closes it in its destructor or in
  // SelectPartition.  With trackWrittenChunks every write marks the 1 MiB
  // chunks it touched (IsChunkWritten).  False when the map cannot be
  // allocated; the file is then closed and the partition left unbound.
  [[nodiscard]] bool AttachHostFile(platform::Handle file, std::uint64_t length, bool trackWrittenChunks,
                                    std::uint64_t fileOffset = 0);

  bool IsChunkWritten(std::uint32_t chunk) const;
  // Bound to an open drive, or to a host file.
  bool IsOpen() const;

  platform::Handle m_hFile = platform::kInvalidHandle;
  CPhysicalDrive* m_pDrive = nullptr;
  std::int32_t m_nPartition = -1;
  std::uint32_t m_nStartSector = 0;
  std::uint64_t m_nOffset = 0;
  std::uint64_t m_nLength = 0;
  CProgress m_IdleProgress;
  CProgress* m_pProgress = &m_IdleProgress;
  // One bit per chunk: chunk c is bit c % 32 of word c / 32.
  std::unique_ptr<std::uint32_t[]> m_pWrittenMap;
  std::uint32_t m_nWrittenMapWords = 0;
  // This partition's own transfers (those to the drive count on the drive too).
  DeviceIoCounts m_IoCounts;

 private:
  void DropHostFile();
  [[nodiscard]] bool Transfer(std::int32_t sector, std::uint32_t count, void* buffer, bool write);
  void MarkWritten(std::int32_t sector, std::uint32_t count);
};
