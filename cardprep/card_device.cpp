#include "cardprep/card_device.h"

#include "cardprep/format_error.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

namespace cardprep {

CardDeviceFilter g_CardDeviceFilter;

std::unique_ptr<SectorDevice> FilterCardDevice(std::unique_ptr<SectorDevice> device) {
  return g_CardDeviceFilter ? g_CardDeviceFilter(std::move(device)) : std::move(device);
}

std::unique_ptr<SectorDevice> OpenCardPartition(std::int32_t number, std::uint32_t startSector, std::uint32_t sectors) {
  return FilterCardDevice(std::make_unique<OwnedPartitionDevice>(number, startSector, sectors));
}

bool FlushCard() {
  const auto card = OpenCardPartition(PartitionNumber(CardPartition::Whole), 0, 0);
  if (card->IsOpen() && card->Flush()) return true;
  g_Drive.m_pProgress->Log("PHY:Format flush failed\n");
  return Fail(ERR_WRITE);
}

}  // namespace cardprep
