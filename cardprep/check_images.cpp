#include "cardprep/check_images.h"

#include <algorithm>
#include <cstring>

#include "cardprep/card.h"
#include "cardprep/image_cursor.h"
#include "cardprep/image_open.h"
#include "cardprep/image_stream.h"
#include "disk/partition.h"

namespace cardprep {
namespace {

// An image read from its source as the card is read: forward, slice by
// slice, so that a check needs no memory of the image's size.
class StreamedImage final : public CheckImage {
 public:
  StreamedImage(const std::string& path, const ImageMeasure& measure, std::uint64_t sectors)
      : m_cursor([path, measure] {
          std::string why;
          return OpenImageSource(path, measure, &why);
        }),
        m_sectors(sectors) {}
  std::uint64_t Sectors() const override { return m_sectors; }
  bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) override {
    return m_cursor.ReadAt(sector * kSectorSize, std::span(out, std::size_t{count} * kSectorSize));
  }

 private:
  ImageCursor m_cursor;
  std::uint64_t m_sectors;
};

// What an LZMA container really unpacks to: its end marker may come before
// the size it declares, and the format wrote only what it unpacked.
[[nodiscard]] bool CountUnpacked(const std::string& path, const ImageMeasure& measure, std::uint64_t* produced,
                                 std::string* why) {
  auto source = OpenImageSource(path, measure, why);
  if (!source) return false;
  IoBuffer scratch(kSourceInputSlice);
  if (!scratch) {
    *why = "needs more memory than can be had";
    return false;
  }
  for (;;) {
    std::size_t got = 0;
    if (source->Read(scratch.span(), &got)) {
      if (got < scratch.size()) break;
      continue;
    }
    if (!source->Retry()) {
      *why = source->Failure();
      return false;
    }
  }
  *produced = source->Produced();
  return true;
}

std::unique_ptr<CheckImage> Load(const std::string& path, ImageRole role, std::string* why) {
  const MeasuredImage m = MeasureImageFile(path, role);
  switch (m.status) {
    case MeasuredImage::Status::Ok: break;
    case MeasuredImage::Status::Missing: *why = m.why; return nullptr;
    case MeasuredImage::Status::TooShort:
      *why = role == ImageRole::Boot ? "is neither raw (ED FE ED FE) nor a whole LZMA container"
                                     : "is too short for an LZMA container";
      return nullptr;
    case MeasuredImage::Status::TooLarge:
      *why = m.fileLength > kMaxImageFileBytes
                 ? "is too large to read (" + std::to_string(m.fileLength) + " bytes)"
                 : "declares an unpacked size too large to hold (" + std::to_string(m.measure.size) + " bytes)";
      return nullptr;
    case MeasuredImage::Status::Refused: *why = m.why; return nullptr;
  }
  std::uint64_t size = m.measure.size;
  if (m.measure.format == ImageFormat::LzmaContainer && !CountUnpacked(path, m.measure, &size, why)) return nullptr;
  const ImageTail tail = role == ImageRole::Boot ? ImageTail::WholeSectors : ImageTail::ExtraSector;
  return std::make_unique<StreamedImage>(path, m.measure, ImageSectors(size, tail));
}

}  // namespace

std::unique_ptr<CheckImage> LoadBootCheckImage(const std::string& path, std::string* why) {
  return Load(path, ImageRole::Boot, why);
}

std::unique_ptr<CheckImage> LoadPartitionCheckImage(const std::string& path, std::string* why) {
  return Load(path, ImageRole::Partition, why);
}

}  // namespace cardprep
