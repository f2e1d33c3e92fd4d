#include <array>

#include "cardprep/boot_image.h"
#include "cardprep/boot_signatures.h"
#include "cardprep/card_device.h"
#include "cardprep/ext4_step.h"
#include "cardprep/format_card.h"
#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "cardprep/layout_stage.h"
#include "cardprep/partition_image.h"
#include "cardprep/written_regions.h"
#include "disk/physical_drive.h"
#include "platform/platform.h"
#include "protocol/card_partition.h"

using namespace cardprep;

namespace {

std::uint32_t Sectors(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(bytes) / 512);
}

// Sector 0 of the card holds its partition table: a layout entry that is
// not there (offset 0) is never a target.
Status RootPartitionsPresent(const DriveInfo& info) {
  for (const CardPartition root : {CardPartition::RootA, CardPartition::RootB, CardPartition::RootC}) {
    if (info.Offset[Entry(root)] == 0) {
      return Fail(ERR_NO_PARTITION, "PHY:No partition %d for the RootFS image\n", PartitionNumber(root));
    }
  }
  return Ok();
}

// Everything but the boot copies' first sectors is written: it goes onto the
// card (and is read back, when asked) before those sectors make the card
// bootable.
[[nodiscard]] Status FinishCard(Card& card, bool verify, const WrittenRegions& writes, BootSignatures& signatures) {
  CProgress& progress = card.Progress();
  if (verify) EnterStep(progress, FormatStep::Verify);
  TRY(FlushCard(card));
  if (!verify) return signatures.Write(false);
  progress.Log("PHY:Verify %llu sectors\n", static_cast<unsigned long long>(writes.RecordedSectors() + kBootCopies));
  const std::uint32_t started = platform::TickCountMs();
  TRY(writes.Verify(card));
  TRY(signatures.Write(true));
  progress.Log("PHY:%dms Verify done\n", static_cast<int>(platform::TickCountMs() - started));
  return Ok();
}

}  // namespace

Status PrepareCard(Card& card, const FormatRequest& request, TemporaryImage& ext4Image) {
  std::int32_t driveNumber = -1;
  PartitionImageMeasures measures;
  TRY(PrepareLayout(card, request, &driveNumber, &measures));

  const DriveInfo& info = card.m_Drive.m_Info;
  const std::size_t boot = Entry(CardPartition::Boot);
  if (info.Offset[boot] == 0) return Fail(ERR_BOOT_PARTITION, "PHY:No partition 2 for the boot image\n");
  BootSignatures signatures(card, Sectors(info.Offset[boot]), Sectors(info.Length[boot]));

  // Both live until the images are written and read back: the image file
  // stays open.
  CExt3Partition image;
  CExt3Partition data;
  WrittenRegions writes;
  WrittenRegions* written = request.verify ? &writes : nullptr;
  TRY(BuildExt4Image(card, request, image, ext4Image));
  // The image was built on the host, the card not written since the layout
  // stage: a format failing so far leaves a prepared card as it was.  From
  // here on the card changes, and no old boot copy stays bootable meanwhile.
  TRY(signatures.Spoil());
  TRY(CopyExt4ToCard(card, request, driveNumber, image, data, written));
  TRY(WriteBootImage(card, request.bootImagePath, Sectors(info.Offset[boot]), Sectors(info.Length[boot]), written,
                     &signatures));

  if (HasImage(request.rootFsImagePath)) {
    TRY(RootPartitionsPresent(info));
    const std::array<std::uint32_t, 3> roots = {Sectors(info.Offset[Entry(CardPartition::RootA)]),
                                                Sectors(info.Offset[Entry(CardPartition::RootB)]),
                                                Sectors(info.Offset[Entry(CardPartition::RootC)])};
    TRY(WritePartitionImage(card, request.rootFsImagePath, Sectors(info.Length[Entry(CardPartition::RootA)]), roots,
                            written, &measures.root));
  }
  if (HasImage(request.extraImagePath)) {
    const std::size_t extra = Entry(CardPartition::Extra);
    if (info.Offset[extra] == 0 || info.Length[extra] == 0) {
      // A small extra image gives the six-partition layout: nowhere to go.
      card.Progress().Log("PHY:No partition 7 - ExtraPartitionFS image %s not written\n",
                          request.extraImagePath.c_str());
      EnterStep(card.Progress(), FormatStep::ExtraImage);
    } else {
      const std::uint32_t start = Sectors(info.Offset[extra]);
      const std::array<std::uint32_t, 1> target = {start};
      TRY(WritePartitionImage(card, request.extraImagePath, Sectors(info.Length[extra]), target, written,
                              &measures.extra));
    }
  }
  return FinishCard(card, request.verify, writes, signatures);
}
