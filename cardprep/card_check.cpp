#include "cardprep/card_check.h"

#include <memory>

#include "cardprep/boot_image.h"
#include "cardprep/card_layout_check.h"
#include "cardprep/card_table.h"
#include "cardprep/check_images.h"
#include "cardprep/copy_compare.h"
#include "cardprep/ext4_state.h"
#include "cardprep/ext4_walk.h"
#include "cardprep/fat_boot_sector.h"
#include "cardprep/card.h"
#include "core/io_buffer.h"
#include "protocol/card_check_text.h"
#include "protocol/card_partition.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

constexpr std::uint8_t kAllSlots = 0x7;

struct LoadedImages {
  std::unique_ptr<CheckImage> boot, root, extra;
};

[[nodiscard]] Status Load(const CardCheckImages& paths, LoadedImages* images) {
  struct Wanted {
    const std::string& path;
    const char* what;
    std::unique_ptr<CheckImage>* into;
    bool boot;
  };
  for (const Wanted& w :
       {Wanted{paths.boot, "boot", &images->boot, true}, Wanted{paths.root, "root", &images->root, false},
        Wanted{paths.extra, "extra", &images->extra, false}}) {
    if (w.path.empty()) continue;
    std::string why;
    *w.into = w.boot ? LoadBootCheckImage(w.path, &why) : LoadPartitionCheckImage(w.path, &why);
    if (*w.into == nullptr) return Fail(ERR_IMAGE_READ, "CHK:%s image %s %s\n", w.what, w.path.c_str(), why.c_str());
  }
  return Ok();
}

// Reads whole sectors of a partition; false when the card does not give them.
[[nodiscard]] bool ReadSectors(CardReader& card, std::uint64_t sector, std::uint32_t count, IoBuffer& into) {
  into = IoBuffer(std::size_t{count} * kSectorSize);
  return into && card.Read(sector, count, into.data());
}

CheckPart CheckFat(CardReader& card, const TableEntry* fat) {
  if (fat == nullptr) return {CheckState::Missing, 0, 0};
  IoBuffer sector;
  if (!ReadSectors(card, fat->first, 1, sector)) return {CheckState::Unreadable, 1, 0};
  const bool valid =
      IsValidFatBootSector(std::span<const std::uint8_t, 512>(sector.data(), 512), fat->first, fat->Sectors());
  return {valid ? CheckState::Ok : CheckState::Invalid, 0, 0};
}

// The superblock's word first; a file system it calls clean must also read
// through (a journal to replay is never read around).
CheckState CheckExt4(CardReader& card, const TableEntry* data, CProgress& progress) {
  if (data == nullptr) return CheckState::Missing;
  IoBuffer superblock;
  if (!ReadSectors(card, data->first + kSuperblockOffsetSectors, kSuperblockBytes / kSectorSize, superblock)) {
    return CheckState::Unreadable;
  }
  const CheckState state =
      Ext4StateOf(std::span<const std::uint8_t, kSuperblockBytes>(superblock.data(), kSuperblockBytes));
  if (state != CheckState::Ok) return state;
  std::string why;
  if (Ext4TreeReads(card, data->first, data->Sectors(), &why)) return CheckState::Ok;
  progress.Log("CHK:ext4 data partition 6 does not read through: %s\n", why.c_str());
  return CheckState::Invalid;
}

// The boot slots as the writer divides partition 2, and which of them
// start with the signature; false when a slot's first sector cannot be read.
[[nodiscard]] bool BootSlots(CardReader& card, const TableEntry& boot, CopySet* set, std::uint8_t* signatures) {
  const std::uint64_t slot = static_cast<std::uint32_t>(boot.Sectors()) / 3;
  set->count = 3;
  set->sectors = slot;
  *signatures = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    set->starts[k] = boot.first + k * slot;
    IoBuffer first;
    if (!ReadSectors(card, set->starts[k], 1, first)) return false;
    if (le::Get32(first.data(), 0) == kRawBootSignature) *signatures |= static_cast<std::uint8_t>(1u << k);
  }
  set->skipFirstSector = static_cast<std::uint8_t>(~*signatures & kAllSlots);
  return true;
}

// Shares the positions 0 to 1000 out over the sectors to be read.
class ReadProgress {
 public:
  ReadProgress(CProgress& progress, std::uint64_t total) : m_progress(progress), m_total(total) {}
  void Add(std::uint64_t sectors) {
    m_done += sectors;
    const auto pos =
        static_cast<std::int32_t>(m_total == 0 ? 1000 : std::min<std::uint64_t>(m_done, m_total) * 1000 / m_total);
    if (pos != m_last) m_progress.SetPos(pos);
    m_last = pos;
  }

 private:
  CProgress& m_progress;
  std::uint64_t m_total;
  std::uint64_t m_done = 0;
  std::int32_t m_last = -1;
};

[[nodiscard]] Status ImageReadThrough(const CompareOutcome& outcome, const char* what, const std::string& path) {
  if (!outcome.imageUnreadable) return Ok();
  return Fail(ERR_IMAGE_READ, "CHK:%s image %s cannot be read any more\n", what, path.c_str());
}

const TableEntry* Partition(const CardTable& table, CardPartition partition) {
  return table.kind == TableKind::Gpt ? table.Find(PartitionNumber(partition)) : nullptr;
}

}  // namespace

CheckVerdict JudgeCard(const CardCheckReport& r) {
  if (r.bootSignatures == 0) return CheckVerdict::Incomplete;
  const auto wrong = [](const CheckPart& part) {
    return part.state == CheckState::Missing || part.state == CheckState::Unreadable ||
           part.state == CheckState::Invalid || part.state == CheckState::Differs;
  };
  if (wrong(r.table) || wrong(r.fat) || wrong(r.bootCopies) || wrong(r.bootImage) || wrong(r.rootCopies) ||
      wrong(r.rootImage) || wrong(r.extra) || wrong(r.ext4)) {
    return CheckVerdict::Damaged;
  }
  if (r.bootSignatures != kAllSlots || r.ext4.state == CheckState::NeedsRecovery) return CheckVerdict::Incomplete;
  return CheckVerdict::Complete;
}

Status CheckCard(CardReader& card, const CardCheckImages& paths, CProgress& progress, CardCheckReport* report) {
  *report = CardCheckReport{};
  progress.SetPos(0);
  LoadedImages images;
  TRY(Load(paths, &images));

  report->cardSectors = card.Sectors();
  const CardTable table = ReadCardTable(card);
  report->tableKind = table.kind;
  report->partitions = static_cast<std::uint8_t>(std::min<std::size_t>(table.entries.size(), 255));
  report->table = CheckCardLayout(table, card.Sectors());
  report->fat = CheckFat(card, table.Find(PartitionNumber(CardPartition::Fat)));
  report->ext4.state = CheckExt4(card, Partition(table, CardPartition::Data), progress);

  // The three copy sets, known before any is read so that progress spans
  // them all.
  const TableEntry* boot = Partition(table, CardPartition::Boot);
  CopySet bootSet;
  bool bootReadable = boot != nullptr && BootSlots(card, *boot, &bootSet, &report->bootSignatures);
  const TableEntry* roots[3] = {Partition(table, CardPartition::RootA), Partition(table, CardPartition::RootB),
                                Partition(table, CardPartition::RootC)};
  const bool rootsThere = roots[0] != nullptr && roots[1] != nullptr && roots[2] != nullptr;
  CopySet rootSet;
  if (rootsThere) {
    rootSet.count = 3;
    rootSet.sectors = std::min({roots[0]->Sectors(), roots[1]->Sectors(), roots[2]->Sectors()});
    for (std::size_t k = 0; k < 3; ++k) rootSet.starts[k] = roots[k]->first;
  }
  const TableEntry* extra = Partition(table, CardPartition::Extra);
  CopySet extraSet;
  if (extra != nullptr) {
    extraSet.starts[0] = extra->first;
    extraSet.sectors = extra->Sectors();
  }
  const auto sectorsOf = [](const std::unique_ptr<CheckImage>& image) { return image ? image->Sectors() : 0; };
  std::uint64_t total = 0;
  if (bootReadable) total += SectorsToCompare(bootSet, sectorsOf(images.boot));
  if (rootsThere) total += SectorsToCompare(rootSet, sectorsOf(images.root));
  if (extra != nullptr && images.extra) total += SectorsToCompare(extraSet, sectorsOf(images.extra));
  ReadProgress reading(progress, total);
  const auto onRead = [&reading](std::uint64_t sectors) { reading.Add(sectors); };

  const auto missing = [](const std::unique_ptr<CheckImage>& image) {
    return CheckPart{image ? CheckState::Missing : CheckState::NotCompared, 0, 0};
  };
  if (boot == nullptr) {
    report->bootCopies = {CheckState::Missing, 0, 0};
    report->bootImage = missing(images.boot);
  } else if (!bootReadable) {
    report->bootCopies = {CheckState::Unreadable, 1, 0};
    report->bootImage = {images.boot ? CheckState::Unreadable : CheckState::NotCompared, 0, 0};
  } else {
    const CompareOutcome outcome = CompareCopies(card, bootSet, images.boot.get(), onRead);
    TRY(ImageReadThrough(outcome, "boot", paths.boot));
    report->bootCopies = outcome.copies;
    report->bootImage = outcome.image;
  }
  if (!rootsThere) {
    report->rootCopies = {CheckState::Missing, 0, 0};
    report->rootImage = missing(images.root);
  } else {
    const CompareOutcome outcome = CompareCopies(card, rootSet, images.root.get(), onRead);
    TRY(ImageReadThrough(outcome, "root", paths.root));
    report->rootCopies = outcome.copies;
    report->rootImage = outcome.image;
  }
  if (extra == nullptr) {
    report->extra = {images.extra ? CheckState::Missing : CheckState::NotInLayout, 0, 0};
  } else if (!images.extra) {
    report->extra = {CheckState::NotCompared, 0, 0};
  } else {
    const CompareOutcome outcome = CompareCopies(card, extraSet, images.extra.get(), onRead);
    TRY(ImageReadThrough(outcome, "extra", paths.extra));
    report->extra = outcome.copies.state == CheckState::Unreadable ? outcome.copies : outcome.image;
  }

  report->verdict = JudgeCard(*report);
  progress.SetPos(1000);
  for (const std::string& line : card_check_text::Lines(*report)) progress.Log("CHK:%s\n", line.c_str());
  return Ok();
}

}  // namespace cardprep
