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
  StreamedImage(const std::string& path, const ImageMeasure& measure)
      : m_cursor([path, measure] {
          std::string why;
          return OpenImageSource(path, measure, &why);
        }) {}
  // Its sectors on a copy: the bytes it really holds, which for an LZMA
  // container are known only once it has been unpacked to its end.
  [[nodiscard]] bool Size(const ImageMeasure& measure, ImageTail tail, std::string* why) {
    std::uint64_t bytes = measure.size;
    if (measure.format == ImageFormat::LzmaContainer && !m_cursor.Length(&bytes)) {
      *why = m_cursor.Failure();
      return false;
    }
    m_sectors = ImageSectors(bytes, tail);
    return true;
  }
  std::uint64_t Sectors() const override { return m_sectors; }
  bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) override {
    return m_cursor.ReadAt(sector * kSectorSize, std::span(out, std::size_t{count} * kSectorSize));
  }

 private:
  ImageCursor m_cursor;
  std::uint64_t m_sectors = 0;
};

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
  auto image = std::make_unique<StreamedImage>(path, m.measure);
  const ImageTail tail = role == ImageRole::Boot ? ImageTail::WholeSectors : ImageTail::ExtraSector;
  if (!image->Size(m.measure, tail, why)) return nullptr;
  return image;
}

}  // namespace

std::unique_ptr<CheckImage> LoadBootCheckImage(const std::string& path, std::string* why) {
  return Load(path, ImageRole::Boot, why);
}

std::unique_ptr<CheckImage> LoadPartitionCheckImage(const std::string& path, std::string* why) {
  return Load(path, ImageRole::Partition, why);
}

}  // namespace cardprep
