#include "cardprep/card_device.h"

#include "cardprep/card.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

namespace cardprep {

CardDeviceFilter g_CardDeviceFilter;

std::unique_ptr<SectorDevice> FilterCardDevice(std::unique_ptr<SectorDevice> device) {
  return g_CardDeviceFilter ? g_CardDeviceFilter(std::move(device)) : std::move(device);
}

std::unique_ptr<SectorDevice> OpenCardPartition(CPhysicalDrive& drive, std::int32_t number, std::uint32_t startSector,
                                                std::uint32_t sectors) {
  return FilterCardDevice(std::make_unique<OwnedPartitionDevice>(drive, number, startSector, sectors));
}

Status FlushCard(Card& card) {
  const auto whole = OpenCardPartition(card.m_Drive, PartitionNumber(CardPartition::Whole), 0, 0);
  if (whole->IsOpen() && whole->Flush()) return Ok();
  return Fail(ERR_WRITE, "PHY:Format flush failed\n");
}

}  // namespace cardprep
