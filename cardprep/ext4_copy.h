// Copying the finished ext4 image onto the card's data partition: 1 MiB
// chunks, optionally only those the image build wrote, and one more pass
// after reopening the drive when the device went away.
#pragma once

#include <cstdint>
#include <functional>

#include "cardprep/written_regions.h"
#include "core/result.h"
#include "core/progress.h"
#include "disk/partition.h"

namespace cardprep {

// One side of the copy.  The production sides are partitions; tests put
// devices that fail on demand in their place.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual bool IsOpen() const = 0;
  virtual std::uint64_t Length() const = 0;
  [[nodiscard]] virtual bool Read(std::int32_t sector, std::uint32_t count, void* buffer) = 0;
  [[nodiscard]] virtual bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) = 0;
  // Makes the writes so far durable (on a card partition: the whole card's).
  [[nodiscard]] virtual bool Flush() = 0;
  // Where sector 0 of the device lies on the card or host file it is a
  // region of.
  virtual std::uint64_t FirstSector() const { return 0; }
  // The written-chunk map, where the device has one.
  virtual bool HasWrittenMap() const { return false; }
  virtual bool IsChunkWritten(std::uint32_t /*chunk*/) const { return true; }
};

class PartitionDevice final : public SectorDevice {
 public:
  explicit PartitionDevice(CPartition& partition) : m_partition(partition) {}
  bool IsOpen() const override { return m_partition.IsOpen(); }
  std::uint64_t Length() const override { return m_partition.m_nLength; }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    return m_partition.ReadSectors(sector, count, buffer);
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    return m_partition.WriteSectors(sector, count, buffer);
  }
  bool Flush() override { return m_partition.Flush(); }
  std::uint64_t FirstSector() const override { return m_partition.m_nOffset / kSectorSize; }
  bool HasWrittenMap() const override { return m_partition.m_pWrittenMap != nullptr; }
  bool IsChunkWritten(std::uint32_t chunk) const override { return m_partition.IsChunkWritten(chunk); }

 private:
  CPartition& m_partition;
};

struct CopyPass {
  bool completed = false;
  // The system's error code of the transfer that failed; 0 when none did.
  std::uint32_t error = 0;
  std::uint32_t chunksCopied = 0;
};

// Sees every chunk that went to the card.
using OnChunkWritten = std::function<void(std::uint32_t sector, std::uint32_t count, const std::uint8_t* data)>;

// One pass over the whole image.  "PAR:" lines and progress go to `card`'s
// sink; `cardStartSector` only appears in the write-error line.
[[nodiscard]] CopyPass RunCopyPass(SectorDevice& image, SectorDevice& card, std::uint32_t cardStartSector,
                                   bool writtenChunksOnly, CProgress& cardProgress,
                                   const OnChunkWritten& onWritten = {});

struct Ext4CopyTarget {
  SectorDevice& image;
  SectorDevice& card;
  std::uint32_t cardStartSector = 0;
  CProgress& cardProgress;   // the card partition's sink
  CProgress& driveProgress;  // the drive's sink
  // Closes and reopens the drive.
  std::function<Status()> reopenDrive;
  // Where the chunks that reached the card are recorded, when they are read
  // back afterwards: the region of the card partition.
  WrittenRegions* written = nullptr;
  WrittenRegions::RegionId region = 0;
};

// Copies the image, retrying once after a vanished device; fails with
// ERR_EXT4_COPY.  A pass logs its failed transfer where it happens, since a
// retry may follow it.  Ends by entering the boot image step.
[[nodiscard]] Status CopyExt4ImageToCard(const Ext4CopyTarget& target, bool writtenChunksOnly);

}  // namespace cardprep
