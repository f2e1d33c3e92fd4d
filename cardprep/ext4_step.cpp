#include "cardprep/ext4_step.h"

#include <cstring>

#include "cardprep/card_device.h"
#include "cardprep/ext4_copy.h"
#include "cardprep/format_error.h"
#include "cardprep/format_progress.h"
#include "cardprep/image_file.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

namespace cardprep {

bool BuildExt4Image(const FormatRequest& request, CExt3Partition& image, TemporaryImage& file) {
  CProgress& progress = *g_Drive.m_pProgress;
  image.m_pProgress = &progress;
  if (!CreateImageFile(image, request.ext4ImagePath, g_Drive.m_Info.Length[Entry(CardPartition::Data)], &file.ours)) {
    progress.Log("PHY:Ext4 image %s cannot be created or filled\n", request.ext4ImagePath.c_str());
    return Fail(ERR_EXT4_CREATE);
  }
  EnterStep(progress, FormatStep::FileSystem);
  progress.Log("PHY:Format EXT3\n");
  if (!image.IsOpen()) return Fail(ERR_EXT4_CREATE);

  ext4_device_unregister_all();
  image.InitBlockDevice();
  static_assert(sizeof image.m_MkfsInfo.Label > std::char_traits<char>::length(kDataVolumeLabel));
  std::memcpy(image.m_MkfsInfo.Label, kDataVolumeLabel, std::char_traits<char>::length(kDataVolumeLabel) + 1);
  const std::int32_t rc = image.CreateFileSystem();
  if (rc != 0) {
    image.m_pProgress->Log("EXT3:Format error 12 - %d\n", static_cast<int>(rc));
    image.m_pProgress->Log("More error description may be found in eventviewer\n");
    return Fail(ERR_EXT4_CREATE);
  }
  EnterStep(*image.m_pProgress, FormatStep::CopyList);
  if (!request.copyListPath.empty() && !image.CopyToDisk(request.copyListPath.c_str())) {
    progress.Log("EXT:Copy list %s could not be copied into the ext4 image\n", request.copyListPath.c_str());
    return Fail(ERR_EXT4_CREATE);
  }
  EnterStep(progress, FormatStep::CopyToCard);
  return true;
}

bool CopyExt4ToCard(const FormatRequest& request, std::int32_t driveNumber, CExt3Partition& image, CExt3Partition& card,
                    WrittenRegions* written) {
  card.m_pProgress = g_Drive.m_pProgress;
  const DriveInfo& info = g_Drive.m_Info;
  const std::size_t data = Entry(CardPartition::Data);
  if (!card.SelectPartition(PartitionNumber(CardPartition::Data), static_cast<std::uint32_t>(info.Offset[data] / 512),
                            static_cast<std::uint32_t>(info.Length[data] / 512)) ||
      !card.IsOpen()) {
    return Fail(ERR_NO_PARTITION);
  }
  PartitionDevice imageDevice(image);
  const auto cardDevice = FilterCardDevice(std::make_unique<PartitionDevice>(card));
  Ext4CopyTarget target{
      imageDevice, *cardDevice, card.m_nStartSector, *card.m_pProgress, *g_Drive.m_pProgress, [driveNumber] {
        g_Drive.Close();
        return g_Drive.Open(driveNumber);
      }};
  if (written != nullptr) {
    target.written = written;
    target.region = written->AddRegion(PartitionNumber(CardPartition::Data), card.m_nStartSector,
                                       static_cast<std::uint32_t>(card.m_nLength / 512), "ext4 data partition",
                                       [&image](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
                                         return image.ReadSectors(static_cast<std::int32_t>(sector), count, out);
                                       });
  }
  return CopyExt4ImageToCard(target, request.writtenChunksOnly != 0);
}

}  // namespace cardprep
