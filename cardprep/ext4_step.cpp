#include "cardprep/ext4_step.h"

#include <cstring>

#include "cardprep/card_device.h"
#include "cardprep/ext4_copy.h"
#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "cardprep/image_file.h"
#include "disk/physical_drive.h"
#include "ext4part/card_mkfs.h"
#include "ext4part/ext4_commands.h"
#include "protocol/card_partition.h"

namespace cardprep {

Status BuildExt4Image(Card& card, const FormatRequest& request, CExt3Partition& image, TemporaryImage& file) {
  CProgress& progress = card.Progress();
  image.m_pProgress = &progress;
  if (Status created =
          CreateImageFile(image, request.ext4ImagePath, card.m_Drive.m_Info.Length[Entry(CardPartition::Data)], &file.ours);
      !created) {
    return created.TakeFailure().Followed(
        FormatLine("PHY:Ext4 image %s cannot be created or filled\n", request.ext4ImagePath.c_str()));
  }
  EnterStep(progress, FormatStep::FileSystem);
  progress.Log("PHY:Format EXT3\n");
  if (!image.IsOpen()) return Fail(ERR_EXT4_CREATE, "PHY:Ext4 image %s is not open\n", request.ext4ImagePath.c_str());

  ext4_device_unregister_all();
  image.InitBlockDevice();
  CCardMkfs mkfs;
  static_assert(sizeof mkfs.m_Info.Label > std::char_traits<char>::length(kDataVolumeLabel));
  std::memcpy(mkfs.m_Info.Label, kDataVolumeLabel, std::char_traits<char>::length(kDataVolumeLabel) + 1);
  if (Status made = mkfs.Create(image); !made) {
    return made.TakeFailure().Followed("More error description may be found in eventviewer\n");
  }
  EnterStep(*image.m_pProgress, FormatStep::CopyList);
  if (!request.copyListPath.empty()) {
    if (Status copied = Ext4Commands(image).CopyToDisk(request.copyListPath.c_str()); !copied) {
      return copied.TakeFailure()
          .Followed(FormatLine("EXT:Copy list %s could not be copied into the ext4 image\n", request.copyListPath.c_str()))
          .WithCode(ERR_EXT4_CREATE);
    }
  }
  EnterStep(progress, FormatStep::CopyToCard);
  return Ok();
}

Status CopyExt4ToCard(Card& card, const FormatRequest& request, std::int32_t driveNumber, CExt3Partition& image,
                    CExt3Partition& data, WrittenRegions* written) {
  CPhysicalDrive& drive = card.m_Drive;
  data.m_pProgress = drive.m_pProgress;
  const DriveInfo& info = drive.m_Info;
  const std::size_t entry = Entry(CardPartition::Data);
  if (!data.SelectPartition(drive, PartitionNumber(CardPartition::Data),
                            static_cast<std::uint32_t>(info.Offset[entry] / 512),
                            static_cast<std::uint32_t>(info.Length[entry] / 512)) ||
      !data.IsOpen()) {
    return Fail(ERR_NO_PARTITION, "PHY:Partition 6 cannot be selected for the ext4 file system\n");
  }
  PartitionDevice imageDevice(image);
  const auto cardDevice = FilterCardDevice(std::make_unique<PartitionDevice>(data));
  Ext4CopyTarget target{imageDevice, *cardDevice, data.m_nStartSector, *data.m_pProgress, card.Progress(),
                        [&drive, driveNumber] {
                          drive.Close();
                          return drive.Open(driveNumber);
                        }};
  if (written != nullptr) {
    target.written = written;
    target.region = written->AddRegion(PartitionNumber(CardPartition::Data), data.m_nStartSector,
                                       static_cast<std::uint32_t>(data.m_nLength / 512), "ext4 data partition",
                                       [&image](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
                                         return image.ReadSectors(static_cast<std::int32_t>(sector), count, out);
                                       });
  }
  return CopyExt4ImageToCard(target, request.writtenChunksOnly != 0);
}

}  // namespace cardprep
