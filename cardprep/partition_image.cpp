#include "cardprep/partition_image.h"

#include <algorithm>
#include <array>
#include <memory>

#include "cardprep/card.h"
#include "cardprep/card_device.h"
#include "cardprep/format_progress.h"
#include "cardprep/image_cursor.h"
#include "cardprep/image_open.h"
#include "cardprep/image_stream.h"
#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"

using namespace cardprep;

namespace cardprep {
std::uint64_t ImageTargetSectors(std::uint64_t dataBytes) { return ImageSectors(dataBytes, ImageTail::ExtraSector); }
}  // namespace cardprep

namespace {

// The image's bytes at a target's sector, read or unpacked again: the
// sector-for-sector image starts at the target's first sector and ends in
// zeros.
ExpectedBytes ImageBytesAgain(const std::string& path, const ImageMeasure& measure) {
  const auto cursor = std::make_shared<ImageCursor>([path, measure] {
    std::string why;
    return OpenImageSource(path, measure, &why);
  });
  return [cursor](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
    return cursor->ReadAt(sector * kSectorSize, std::span(out, std::size_t{count} * kSectorSize));
  };
}

}  // namespace

Status MeasurePartitionImage(const std::string& path, const char* what, ImageMeasure* measure) {
  const MeasuredImage m = MeasureImageFile(path, ImageRole::Partition);
  switch (m.status) {
    case MeasuredImage::Status::Ok: *measure = m.measure; return Ok();
    case MeasuredImage::Status::Missing:
      return Fail(ERR_IMAGE_MISSING, "PHY:%s image missing %s\n", what, path.c_str());
    case MeasuredImage::Status::TooShort:
      return Fail(ERR_IMAGE_READ, "PHY:%s image too short %s\n", what, path.c_str());
    case MeasuredImage::Status::TooLarge:
      return Fail(
          ERR_IMAGE_READ, "PHY:%s image too large to read %s %llu\n", what, path.c_str(),
          static_cast<unsigned long long>(m.measure.format == ImageFormat::Raw ? m.fileLength : m.measure.size));
    case MeasuredImage::Status::Refused:
      return Fail(ERR_IMAGE_READ, "PHY:%s image %s %s\n", what, path.c_str(), m.why.c_str());
  }
  return Fail(ERR_IMAGE_READ, "PHY:%s image %s cannot be measured\n", what, path.c_str());
}

Status WritePartitionImage(Card& card, const std::string& path, std::uint32_t lengthSectors,
                           std::span<const std::uint32_t> starts, WrittenRegions* written,
                           const ImageMeasure* measured) {
  CProgress& progress = card.Progress();
  const bool allEqual = std::all_of(starts.begin(), starts.end(), [&](std::uint32_t s) { return s == starts[0]; });
  const std::size_t count = starts.empty() ? 0 : allEqual ? 1 : std::min<std::size_t>(starts.size(), 3);
  // The targets are recorded as the root partitions, also when the one
  // target is the extra partition.
  constexpr CardPartition kRecordedAs[3] = {CardPartition::RootA, CardPartition::RootB, CardPartition::RootC};
  std::array<std::unique_ptr<SectorDevice>, 3> partitions;
  for (std::size_t i = 0; i < count; ++i) {
    partitions[i] = OpenCardPartition(card.m_Drive, PartitionNumber(kRecordedAs[i]), starts[i], lengthSectors);
    if (!partitions[i]->IsOpen()) {
      return Fail(ERR_NO_PARTITION, "PHY:Partition %d cannot be selected for the image %s\n",
                  PartitionNumber(kRecordedAs[i]), path.c_str());
    }
  }
  if (count == 0) return Fail(ERR_NO_PARTITION, "PHY:No partition is named for the image %s\n", path.c_str());

  ImageMeasure measure;
  if (measured != nullptr) {
    measure = *measured;
  } else {
    TRY(MeasurePartitionImage(path, "RootFS", &measure));
  }
  // Raw data is what it is; a container may end early at its end marker,
  // but the card is written only for what it declares to fit.
  if (ImageTargetSectors(measure.size) > lengthSectors) {
    return Fail(ERR_WRITE, "PHY:RootFS image larger than its partition %s %llu %llu\n", path.c_str(),
                static_cast<unsigned long long>(ImageTargetSectors(measure.size) * kSectorSize),
                static_cast<unsigned long long>(std::uint64_t{lengthSectors} * kSectorSize));
  }
  std::string why;
  const auto source = OpenImageSource(path, measure, &why);
  if (!source) {
    return Fail(measure.format == ImageFormat::Raw ? ERR_IMAGE_MISSING : ERR_IMAGE_READ, "PHY:RootFS image %s %s\n",
                path.c_str(), why.c_str());
  }

  std::array<ImageCopy, 3> copies{};
  for (std::size_t i = 0; i < count; ++i) {
    copies[i] = {partitions[i].get(), 0, 0};
    if (written != nullptr) {
      const bool extra = count == 1;
      copies[i].region = written->AddRegion(
          extra ? PartitionNumber(CardPartition::Extra) : PartitionNumber(kRecordedAs[i]), starts[i], lengthSectors,
          extra ? std::string("extra image") : "root image copy " + std::to_string(i + 1),
          ImageBytesAgain(path, measure));
    }
  }
  ImageStreamPlan plan;
  plan.tail = ImageTail::ExtraSector;
  // A packed image's step keeps its first positions for the unpacking, which
  // now goes on while the copies are written.
  plan.positions = {IsPacked(measure.format) ? kUnpackPositions : 0, 1000, measure.size};
  plan.writeFailureLine = [](std::uint64_t sector, std::uint32_t sectors) {
    return FormatLine("PHY:Boot error write %d %d\n", static_cast<int>(sector), static_cast<int>(sectors));
  };
  plan.sourceFailureLine = [&path](const std::string& why) {
    return FormatLine("PHY:RootFS image %s %s\n", path.c_str(), why.c_str());
  };
  Status streamed = StreamImage(card, *source, std::span(copies.data(), count), plan, written);
  // A failed write still closes the step; a source that failed does not.
  if (streamed || streamed.failure().code != ERR_IMAGE_READ) EnterStep(progress, FormatStep::ExtraImage);
  return streamed;
}
