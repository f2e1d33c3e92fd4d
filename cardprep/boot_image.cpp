#include "cardprep/boot_image.h"

#include <array>
#include <cstring>
#include <memory>

#include "cardprep/card_device.h"
#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "cardprep/image_cursor.h"
#include "cardprep/image_open.h"
#include "cardprep/image_stream.h"
#include "core/io_buffer.h"
#include "cardprep/partition_sizes.h"
#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

using namespace cardprep;

namespace {

// The bytes meant for the boot partition's sectors: each slot holds the
// image from its start, zeros after it.
ExpectedBytes BootBytesAgain(const std::string& path, const ImageMeasure& measure, std::uint32_t slotSectors) {
  const auto cursor = std::make_shared<ImageCursor>([path, measure] {
    std::string why;
    return OpenImageSource(path, measure, &why);
  });
  return [cursor, slotSectors](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t s = 0; s < count; ++s) {
      const std::uint64_t inSlot = (sector + s) % slotSectors;
      if (!cursor->ReadAt(inSlot * kSectorSize, std::span(out + std::size_t{s} * kSectorSize, kSectorSize))) {
        return false;
      }
    }
    return true;
  };
}

}  // namespace

Status MeasureBootImage(const std::string& path, std::uint64_t bootSectors, ImageMeasure* measure) {
  const char* name = path.c_str();
  const MeasuredImage m = MeasureImageFile(path, ImageRole::Boot);
  const std::uint64_t slotBytes = bootSectors / kBootCopies * kSectorSize;
  switch (m.status) {
    case MeasuredImage::Status::Missing: return Fail(ERR_IMAGE_MISSING, "PHY:Boot image missing %s\n", name);
    case MeasuredImage::Status::TooShort:
      return Fail(ERR_IMAGE_READ, "PHY:Boot image too short %s: %llu bytes, neither raw nor a whole LZMA header\n",
                  name, static_cast<unsigned long long>(m.fileLength));
    case MeasuredImage::Status::Refused: return Fail(ERR_IMAGE_READ, "PHY:Boot image %s %s\n", name, m.why.c_str());
    case MeasuredImage::Status::TooLarge:
      if (m.fileLength > kMaxImageFileBytes) {
        return Fail(ERR_IMAGE_READ, "PHY:Boot image too large to read %s %llu\n", name,
                    static_cast<unsigned long long>(m.fileLength));
      }
      break;  // an unpacked size beyond 4 GiB: too large for any slot
    case MeasuredImage::Status::Ok: break;
  }
  if (m.measure.size > slotBytes) {
    return Fail(ERR_IMAGE_TOO_LARGE, "PHY:%s\n",
                BootImageTooLargeRefusal(path, m.measure.size, IsPacked(m.measure.format), bootSectors).c_str());
  }
  *measure = m.measure;
  return Ok();
}

Status WriteBootImage(Card& card, const std::string& path, std::uint32_t startSector, std::uint32_t lengthSectors,
                      WrittenRegions* written, BootSignatures* signatures) {
  CProgress& progress = card.Progress();
  const auto partition =
      OpenCardPartition(card.m_Drive, PartitionNumber(CardPartition::Boot), startSector, lengthSectors);
  if (!partition->IsOpen()) return Fail(ERR_BOOT_PARTITION, "PHY:Partition 2 cannot be selected for the boot image\n");
  const std::uint64_t bootSectors = partition->Length() / kSectorSize;
  const auto slotSectors = static_cast<std::uint32_t>(bootSectors) / kBootCopies;

  ImageMeasure measure;
  TRY(MeasureBootImage(path, bootSectors, &measure));
  std::string why;
  const auto source = OpenImageSource(path, measure, &why);
  if (!source) return Fail(ERR_IMAGE_READ, "PHY:Boot image %s %s\n", path.c_str(), why.c_str());

  WrittenRegions::RegionId region = 0;
  if (written != nullptr) {
    region = written->AddRegion(PartitionNumber(CardPartition::Boot), startSector, lengthSectors, "boot image",
                                BootBytesAgain(path, measure, slotSectors));
  }
  std::array<ImageCopy, kBootCopies> copies{};
  for (std::uint32_t slot = 0; slot < kBootCopies; ++slot) {
    copies[slot] = {partition.get(), std::uint64_t{slot} * slotSectors, region};
  }
  ImageStreamPlan plan;
  plan.tail = ImageTail::WholeSectors;
  // A packed image's step keeps its first positions for the unpacking, which
  // now goes on while the copies are written.
  plan.positions = {IsPacked(measure.format) ? kUnpackPositions : 0, 1000, measure.size};
  plan.signatures = signatures;
  const auto sectors = static_cast<int>(RoundUpToSector(measure.size) / kSectorSize);
  plan.writeFailureLine = [sectors](std::uint64_t, std::uint32_t) {
    return FormatLine("PHY:Boot error write %d\n", sectors);
  };
  plan.sourceFailureLine = [&path](const std::string& why) {
    return FormatLine("PHY:Boot image %s %s\n", path.c_str(), why.c_str());
  };
  TRY(StreamImage(card, *source, copies, plan, written));
  EnterStep(progress, FormatStep::RootImage);
  return Ok();
}
