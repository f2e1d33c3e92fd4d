#include "cardprep/boot_image.h"
#include "cardprep/ext4_step.h"
#include "cardprep/format_card.h"
#include "cardprep/format_error.h"
#include "cardprep/layout_stage.h"
#include "cardprep/partition_image.h"
#include "disk/physical_drive.h"

using namespace cardprep;

namespace {

std::uint32_t Sectors(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(bytes) / 512);
}

// Sector 0 of the card holds its partition table: a layout entry that is
// not there (offset 0) is never a target.
bool RootPartitionsPresent(const DriveInfo& info) {
  for (int i = 3; i <= 5; ++i) {
    if (info.Offset[static_cast<std::size_t>(i)] == 0) {
      g_Drive.m_pProgress->Log("PHY:No partition %d for the RootFS image\n", i);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PrepareCard(const FormatRequest& request) {
  std::int32_t driveNumber = -1;
  if (!PrepareLayout(request, &driveNumber)) return false;

  // Both live until the images are written: the image file stays open.
  CExt3Partition image;
  CExt3Partition card;
  if (!BuildExt4Image(request, image)) return false;
  if (!CopyExt4ToCard(request, driveNumber, image, card)) return false;

  const DriveInfo& info = g_Drive.m_Info;
  if (info.Offset[2] == 0) {
    g_Drive.m_pProgress->Log("PHY:No partition 2 for the boot image\n");
    return Fail(ERR_BOOT_PARTITION);
  }
  if (!WriteBootImage(request.bootImagePath, Sectors(info.Offset[2]), Sectors(info.Length[2]))) return false;

  if (HasImage(request.rootFsImagePath)) {
    if (!RootPartitionsPresent(info)) return Fail(ERR_NO_PARTITION);
    if (!WritePartitionImage(request.rootFsImagePath, Sectors(info.Length[3]), Sectors(info.Offset[3]),
                             Sectors(info.Offset[4]), Sectors(info.Offset[5]), kRootPieceLimitMiB)) {
      return false;
    }
  }
  if (HasImage(request.extraImagePath)) {
    if (info.Offset[7] == 0 || info.Length[7] == 0) {
      // A small extra image gives the six-partition layout: nowhere to go.
      g_Drive.m_pProgress->Log("PHY:No partition 7 - ExtraPartitionFS image %s not written\n",
                               request.extraImagePath.c_str());
      g_Drive.m_pProgress->SetStep(14, 1);
    } else {
      const std::uint32_t start = Sectors(info.Offset[7]);
      if (!WritePartitionImage(request.extraImagePath, Sectors(info.Length[7]), start, start, start,
                               kExtraPieceLimitMiB)) {
        return false;
      }
    }
  }
  return true;
}
