#include "cardprep/card_device.h"

namespace cardprep {

CardDeviceFilter g_CardDeviceFilter;

std::unique_ptr<SectorDevice> FilterCardDevice(std::unique_ptr<SectorDevice> device) {
  return g_CardDeviceFilter ? g_CardDeviceFilter(std::move(device)) : std::move(device);
}

std::unique_ptr<SectorDevice> OpenCardPartition(std::int32_t number, std::uint32_t startSector, std::uint32_t sectors) {
  return FilterCardDevice(std::make_unique<OwnedPartitionDevice>(number, startSector, sectors));
}

}  // namespace cardprep
