// The card's partitions as the full format writes them and reads them back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cardprep/ext4_copy.h"
#include "core/result.h"
#include "disk/partition.h"

namespace cardprep {

struct Card;

// A partition of the card's drive that the device owns.
class OwnedPartitionDevice final : public SectorDevice {
 public:
  // False from IsOpen when the drive is not open.
  OwnedPartitionDevice(CPhysicalDrive& drive, std::int32_t number, std::uint32_t startSector, std::uint32_t sectors) {
    m_selected = m_partition.SelectPartition(drive, number, startSector, sectors);
  }
  bool IsOpen() const override { return m_selected && m_partition.IsOpen(); }
  std::uint64_t Length() const override { return m_partition.m_nLength; }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    return m_partition.ReadSectors(sector, count, buffer);
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    return m_partition.WriteSectors(sector, count, buffer);
  }
  bool Flush() override { return m_partition.Flush(); }
  std::uint64_t FirstSector() const override { return m_partition.m_nOffset / kSectorSize; }

 private:
  CPartition m_partition;
  bool m_selected = false;
};

// Tests put a device of their own in front of every card partition that the
// format writes and reads back (a card that loses or changes writes while
// reporting success); the service leaves it empty.
using CardDeviceFilter = std::function<std::unique_ptr<SectorDevice>(std::unique_ptr<SectorDevice>)>;
extern CardDeviceFilter g_CardDeviceFilter;

// `device` with the filter in front of it, if one is set.
std::unique_ptr<SectorDevice> FilterCardDevice(std::unique_ptr<SectorDevice> device);

// Partition `number` of the card's drive, `sectors` long from card sector
// `startSector`, behind the filter.  Not open when the drive is not.
std::unique_ptr<SectorDevice> OpenCardPartition(CPhysicalDrive& drive, std::int32_t number, std::uint32_t startSector,
                                                std::uint32_t sectors);

// Makes every write to the card so far durable, through the filter; fails
// with ERR_WRITE when it cannot.
[[nodiscard]] Status FlushCard(Card& card);

}  // namespace cardprep
