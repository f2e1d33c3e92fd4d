#include "cardprep/ext4_copy.h"

#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "core/io_buffer.h"
#include "platform/platform.h"

namespace cardprep {

CopyPass RunCopyPass(SectorDevice& image, SectorDevice& card, std::uint32_t cardStartSector, bool writtenChunksOnly,
                     CProgress& cardProgress, const OnChunkWritten& onWritten) {
  CopyPass pass;
  if (!image.IsOpen() || !card.IsOpen() || card.Length() == 0 || card.Length() != image.Length()) return pass;
  IoBuffer buffer(kChunkBytes);
  if (!buffer) return pass;

  const auto total = static_cast<std::uint32_t>(card.Length() / kSectorSize);
  const bool skipUnwritten = writtenChunksOnly && image.HasWrittenMap();
  std::uint32_t position = 0;
  while (position < total) {
    const std::uint32_t count = std::min(total - position, kChunkSectors);
    if (!skipUnwritten || image.IsChunkWritten(position / kChunkSectors)) {
      const auto sector = static_cast<std::int32_t>(position);
      if (!image.Read(sector, count, buffer.data())) {
        pass.error = platform::LastError();
        cardProgress.Log("PAR:read error copy %d/%d\n", static_cast<int>(position), static_cast<int>(count));
        return pass;
      }
      if (!card.Write(sector, count, buffer.data())) {
        pass.error = platform::LastError();
        cardProgress.Log("PAR:write error %d copy %d %d %d/%d\n", static_cast<int>(pass.error),
                         static_cast<int>(cardStartSector), static_cast<int>(total), static_cast<int>(position),
                         static_cast<int>(count));
        return pass;
      }
      if (onWritten) onWritten(position, count, buffer.data());
      ++pass.chunksCopied;
    }
    position += count;
    if ((position & 0x7FFF) == 0) {
      cardProgress.SetPos(static_cast<std::int32_t>(std::uint64_t{position} * 1000 / total));
    }
  }
  pass.completed = true;
  return pass;
}

Status CopyExt4ImageToCard(const Ext4CopyTarget& target, bool writtenChunksOnly) {
  target.driveProgress.Log("PHY:Copying to card: the ext4 image into partition 6\n");
  OnChunkWritten record;
  if (target.written != nullptr) {
    record = [&target](std::uint32_t sector, std::uint32_t count, const std::uint8_t* data) {
      target.written->Record(target.region, sector, count, data);
    };
  }
  CopyPass pass =
      RunCopyPass(target.image, target.card, target.cardStartSector, writtenChunksOnly, target.cardProgress, record);
  if (!pass.completed) {
    if (pass.error == 0) {
      return Fail(ERR_EXT4_COPY,
                  "PHY:The ext4 image cannot be copied: it is not open, empty, not partition 6's length, or no "
                  "buffer could be had\n");
    }
    // The pass logged its failed transfer.
    if (!platform::IsDeviceGoneError(pass.error)) return Failure{ERR_EXT4_COPY, ""};
    target.driveProgress.Log("PHY:Unable to access device - retrying\n");
    if (Status reopened = target.reopenDrive(); !reopened) return reopened.TakeFailure().WithCode(ERR_EXT4_COPY);
    // The second pass writes every chunk again.
    if (target.written != nullptr) target.written->Forget(target.region);
    pass =
        RunCopyPass(target.image, target.card, target.cardStartSector, writtenChunksOnly, target.cardProgress, record);
    if (!pass.completed) return Failure{ERR_EXT4_COPY, ""};
  }
  target.cardProgress.Log("PAR:%dMB written\n", static_cast<int>(pass.chunksCopied));
  EnterStep(target.driveProgress, FormatStep::BootImage);
  return Ok();
}

}  // namespace cardprep
