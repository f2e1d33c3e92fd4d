#include "cardprep/boot_signatures.h"

#include <array>
#include <cstring>

#include "cardprep/card_device.h"
#include "cardprep/card.h"
#include "cardprep/written_regions.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

namespace cardprep {

BootSignatures::BootSignatures(Card& card, std::uint32_t startSector, std::uint32_t lengthSectors)
    : m_card(card), m_startSector(startSector), m_lengthSectors(lengthSectors) {}

Status BootSignatures::WriteEach(const std::uint8_t* sector) {
  const std::uint32_t slot = SlotSectors();
  // Three copies in one sector each would overlap: the input checks refuse
  // such a partition long before.
  if (slot == 0) {
    return Fail(ERR_BOOT_PARTITION, "PHY:Partition 2 of %u sectors cannot hold three boot copies\n",
                static_cast<unsigned>(m_lengthSectors));
  }
  const auto partition =
      OpenCardPartition(m_card.m_Drive, PartitionNumber(CardPartition::Boot), m_startSector, m_lengthSectors);
  if (!partition->IsOpen()) return Fail(ERR_BOOT_PARTITION, "PHY:Partition 2 cannot be selected for the boot copies\n");
  for (std::uint32_t copy = 0; copy < kBootCopies; ++copy) {
    if (!partition->Write(static_cast<std::int32_t>(copy * slot), 1, sector)) {
      return Fail(ERR_WRITE, "PHY:Boot error write 1 (the first sector of copy %u)\n", static_cast<unsigned>(copy + 1));
    }
  }
  return FlushCard(m_card);
}

Status BootSignatures::Spoil() {
  const IoBuffer zeros(kSectorSize);
  if (!zeros) return Fail(ERR_NO_MEMORY, "PHY:No memory for a sector of zeros\n");
  return WriteEach(zeros.data());
}

Status BootSignatures::Hold(const std::uint8_t* sector) {
  m_held = IoBuffer(kSectorSize);
  if (!m_held) return Fail(ERR_NO_MEMORY, "PHY:No memory to keep the boot image's first sector\n");
  if (sector != nullptr) std::memcpy(m_held.data(), sector, kSectorSize);
  return Ok();
}

Status BootSignatures::Write(bool readBack) {
  if (!m_held) return Fail(ERR_WRITE, "PHY:Boot image's first sector missing: the boot copies stay unbootable\n");
  TRY(WriteEach(m_held.data()));
  if (!readBack) return Ok();
  const std::uint32_t slot = SlotSectors();
  WrittenRegions written;
  const auto region =
      written.AddRegion(PartitionNumber(CardPartition::Boot), m_startSector, m_lengthSectors, "boot image",
                        [this, slot](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
                          for (std::uint32_t s = 0; s < count; ++s) {
                            if ((sector + s) % slot != 0) return false;
                            std::memcpy(out + std::size_t{s} * kSectorSize, m_held.data(), kSectorSize);
                          }
                          return true;
                        });
  const std::array<WrittenRegions::Copy, kBootCopies> copies{
      {{region, 0}, {region, std::uint64_t{slot}}, {region, std::uint64_t{slot} * 2}}};
  written.RecordCopies(copies, 1, m_held.data());
  return written.Verify(m_card);
}

}  // namespace cardprep
