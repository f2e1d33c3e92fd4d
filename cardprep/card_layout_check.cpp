#include "cardprep/card_layout_check.h"

#include <optional>

#include "cardprep/layout.h"
#include "disk/guid.h"
#include "protocol/card_partition.h"

namespace cardprep {
namespace {

constexpr std::uint64_t kHidden = 0xC000000000000000ull;
constexpr std::uint64_t kMiBSectors = kSectorsPerMiB;

// The sizes RootPartitionMiB gives, from the smallest image class up.
bool IsRootSize(std::uint64_t sectors) {
  for (const std::uint32_t imageMiB : {0u, 256u, 512u, 704u}) {
    if (sectors == std::uint64_t{RootPartitionMiB(imageMiB)} * kMiBSectors) return true;
  }
  return false;
}

bool IsExtraSize(std::uint64_t sectors) {
  return sectors == std::uint64_t{ExtraPartitionMiB(1)} * kMiBSectors ||
         sectors == std::uint64_t{ExtraPartitionMiB(1025)} * kMiBSectors;
}

std::uint64_t NextBoundary(std::uint64_t sector) { return (sector + kMiBSectors - 1) / kMiBSectors * kMiBSectors; }

// Whether entry `e` stands where and as the layout puts it, after `previous`.
bool AsTheLayoutMakesIt(const TableEntry& e, const TableEntry* previous, const TableEntry* rootA, bool seven,
                        const CardTable& table, std::uint64_t cardSectors) {
  static const GuidBytes kBasic = *ParseGuid(kBasicDataGuid);
  static const GuidBytes kData = *ParseGuid(kEfiSystemGuid);
  const auto partition = static_cast<CardPartition>(e.number);
  const bool data = partition == CardPartition::Data;
  if (e.type != (data ? kData : kBasic)) return false;
  if (e.attributes != (partition == CardPartition::Fat ? 0 : kHidden)) return false;
  const std::uint64_t start = previous == nullptr ? kMiBSectors : NextBoundary(previous->last + 1);
  if (e.first != start || e.last >= cardSectors || (table.lastUsable != 0 && e.last > table.lastUsable)) return false;
  switch (partition) {
    case CardPartition::Fat: return e.Sectors() % kMiBSectors == 0;
    case CardPartition::Boot: return e.Sectors() % kMiBSectors == 0 && e.Sectors() >= 3;
    case CardPartition::RootA: return IsRootSize(e.Sectors());
    case CardPartition::RootB:
    case CardPartition::RootC: return rootA != nullptr && e.Sectors() == rootA->Sectors();
    case CardPartition::Data: return !seven || e.Sectors() % kMiBSectors == 0;
    case CardPartition::Extra: return IsExtraSize(e.Sectors());
    case CardPartition::Whole: return false;
  }
  return false;
}

}  // namespace

CheckPart CheckCardLayout(const CardTable& table, std::uint64_t cardSectors) {
  if (!table.readable) return {CheckState::Unreadable, 0, 0};
  if (table.kind == TableKind::None) return {CheckState::Missing, 0, 0};
  if (table.kind != TableKind::Gpt || !table.checksumsValid) return {CheckState::Invalid, 0, 0};
  const bool seven = table.Find(PartitionNumber(CardPartition::Extra)) != nullptr;
  const int last = seven ? PartitionNumber(CardPartition::Extra) : PartitionNumber(CardPartition::Data);
  const TableEntry* previous = nullptr;
  for (int number = 1; number <= last; ++number) {
    const TableEntry* e = table.Find(number);
    if (e == nullptr || !AsTheLayoutMakesIt(*e, previous, table.Find(PartitionNumber(CardPartition::RootA)), seven,
                                            table, cardSectors)) {
      return {CheckState::Invalid, static_cast<std::uint8_t>(number), 0};
    }
    previous = e;
  }
  for (const TableEntry& e : table.entries) {
    if (e.number > last) return {CheckState::Invalid, static_cast<std::uint8_t>(e.number), 0};
  }
  return {CheckState::Ok, 0, 0};
}

}  // namespace cardprep
