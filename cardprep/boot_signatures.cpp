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

bool BootSignatures::WriteEach(const std::uint8_t* sector) {
  CProgress& progress = m_card.Progress();
  const std::uint32_t slot = SlotSectors();
  // Three copies in one sector each would overlap: the input checks refuse
  // such a partition long before.
  if (slot == 0) {
    progress.Log("PHY:Partition 2 of %u sectors cannot hold three boot copies\n", static_cast<unsigned>(m_lengthSectors));
    return Fail(m_card, ERR_BOOT_PARTITION);
  }
  const auto partition = OpenCardPartition(m_card.m_Drive, PartitionNumber(CardPartition::Boot), m_startSector, m_lengthSectors);
  if (!partition->IsOpen()) return Fail(m_card, ERR_BOOT_PARTITION);
  for (std::uint32_t copy = 0; copy < kBootCopies; ++copy) {
    if (!partition->Write(static_cast<std::int32_t>(copy * slot), 1, sector)) {
      progress.Log("PHY:Boot error write 1 (the first sector of copy %u)\n", static_cast<unsigned>(copy + 1));
      return Fail(m_card, ERR_WRITE);
    }
  }
  return FlushCard(m_card);
}

bool BootSignatures::Spoil() {
  const IoBuffer zeros(kSectorSize);
  if (!zeros) return Fail(m_card, ERR_NO_MEMORY);
  return WriteEach(zeros.data());
}

bool BootSignatures::Hold(const std::uint8_t* sector) {
  m_held = IoBuffer(kSectorSize);
  if (!m_held) return Fail(m_card, ERR_NO_MEMORY);
  if (sector != nullptr) std::memcpy(m_held.data(), sector, kSectorSize);
  return true;
}

bool BootSignatures::Write(bool readBack) {
  if (!m_held) {
    m_card.Progress().Log("PHY:Boot image's first sector missing: the boot copies stay unbootable\n");
    return Fail(m_card, ERR_WRITE);
  }
  if (!WriteEach(m_held.data())) return false;
  if (!readBack) return true;
  const std::uint32_t slot = SlotSectors();
  WrittenRegions written;
  const auto region = written.AddRegion(PartitionNumber(CardPartition::Boot), m_startSector, m_lengthSectors,
                                        "boot image", [this, slot](std::uint64_t sector, std::uint32_t count,
                                                                   std::uint8_t* out) {
                                          for (std::uint32_t s = 0; s < count; ++s) {
                                            if ((sector + s) % slot != 0) return false;
                                            std::memcpy(out + std::size_t{s} * kSectorSize, m_held.data(),
                                                        kSectorSize);
                                          }
                                          return true;
                                        });
  const std::array<WrittenRegions::Copy, kBootCopies> copies{
      {{region, 0}, {region, std::uint64_t{slot}}, {region, std::uint64_t{slot} * 2}}};
  written.RecordCopies(copies, 1, m_held.data());
  return written.Verify(m_card);
}

}  // namespace cardprep
