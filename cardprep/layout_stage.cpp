#include "cardprep/layout_stage.h"

#include "cardprep/card.h"
#include "cardprep/input_contents.h"
#include "cardprep/format_progress.h"
#include "cardprep/partition_image.h"
#include "cardprep/layout.h"
#include "cardprep/partition_sizes.h"
#include "disk/diskpart_runner.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "protocol/card_partition.h"

namespace cardprep {

namespace {

// Measures one optional image; fails when it is given but unusable.  `what`
// names it in the log lines ("RootFS", "ExtraPartitionFS").
[[nodiscard]] Status MeasureImage(const std::string& path, const char* what, std::uint32_t* size,
                                  ImageMeasure* measure) {
  *size = 0;
  if (!HasImage(path)) return Ok();
  TRY(MeasurePartitionImage(path, what, measure));
  // Within 32 bits, or the measure would have refused it.
  *size = static_cast<std::uint32_t>(measure->size);
  return Ok();
}

}  // namespace

Status PrepareLayout(Card& card, const FormatRequest& request, std::int32_t* driveNumber,
                     PartitionImageMeasures* measures) {
  CProgress& progress = card.Progress();
  if (!card.m_Drive.IsOpen()) return Fail(ERR_NO_DRIVE, "PHY:Format refused: no drive is open (OpenDrive first)\n");
  progress.SetPos(500);
  const auto cardSectors = static_cast<std::uint32_t>(card.m_Drive.m_Info.Length[Entry(CardPartition::Whole)] / 512);
  *driveNumber = card.m_Drive.m_nDrive;
  progress.SetPos(750);
  if (const auto refusal = PartitionSizeRefusal(request.partition1Sectors, request.partition2Sectors)) {
    return Fail(ERR_NO_DATA_PARTITION, "PHY:%s\n", refusal->c_str());
  }

  std::uint32_t rootSize = 0, extraSize = 0;
  TRY(MeasureImage(request.rootFsImagePath, "RootFS", &rootSize, &measures->root));
  TRY(MeasureImage(request.extraImagePath, "ExtraPartitionFS", &extraSize, &measures->extra));
  const LayoutRequest layout{request.partition1Sectors, request.partition2Sectors, RootPartitionMiB(rootSize >> 20),
                             ExtraPartitionMiB(extraSize >> 20)};

  // A layout that cannot be read is no card layout: the card is partitioned.
  static_cast<void>(QueryDriveInfo(card.m_Drive.m_nDrive, &card.m_Drive.m_Info));
  const bool partitioning = !HasCardLayout(card.m_Drive.m_Info, layout);
  // Everything the later stages read is checked now, while the card is as
  // it was: a fault found after partitioning leaves a card that looks ready.
  TRY(CheckInputContents(request, layout, cardSectors, partitioning, card.m_Drive.m_Info));
  card.m_Started = true;
  if (partitioning) {
    progress.Log("PHY:Create partitions and format partition 1 to FAT16 on drive %d\n", static_cast<int>(*driveNumber));
    const std::string script = BuildPartitionScript(cardSectors, layout);
    if (script.empty() || RunDiskpart(card.m_Drive, script.c_str(), 0) == 0) {
      return Fail(ERR_PARTITIONING, "PHY:Partitioning failed: the partitioning script cannot be written\n");
    }
  }
  EnterStep(progress, FormatStep::ImageFile);
  // The layout may have changed under the open handle.
  card.m_Drive.Close();
  if (Status reopened = card.m_Drive.Open(*driveNumber); !reopened) {
    return reopened.TakeFailure()
        .Followed(
            FormatLine("PHY:Drive %d cannot be opened again after partitioning\n", static_cast<int>(*driveNumber)))
        .WithCode(ERR_NO_DRIVE);
  }
  if (card.m_Drive.m_Info.Offset[Entry(CardPartition::Data)] == 0) {
    return Fail(ERR_NO_DATA_PARTITION,
                "PHY:No partition 6 on drive %d after partitioning (see the partitioning tool's lines above)\n",
                static_cast<int>(*driveNumber));
  }
  // The table was read back when the drive was opened again.
  if (request.verify && partitioning) {
    const std::int32_t differs = FirstLayoutDifference(card.m_Drive.m_Info, layout);
    if (differs != 0) {
      // GPT entries are 128 bytes, four to a sector from sector 2 on.
      return Fail(ERR_WRITE,
                  "PHY:Verify failed: partition table: the entry of partition %d (card sector %d) does not hold "
                  "what was written\n",
                  static_cast<int>(differs), static_cast<int>(2 + (std::max(differs, 1) - 1) / 4));
    }
  }
  return Ok();
}

}  // namespace cardprep
