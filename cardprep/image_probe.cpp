#include "cardprep/image_probe.h"

#include "cardprep/image_open.h"

namespace cardprep {

ImageProbe ProbeImageSize(const std::string& path) {
  const MeasuredImage m = MeasureImageFile(path, ImageRole::Partition);
  ImageProbe probe;
  probe.why = m.why;
  switch (m.status) {
    case MeasuredImage::Status::Ok:
      probe.status = ProbeStatus::Ok;
      probe.size = static_cast<std::uint32_t>(m.measure.size);
      probe.measure = m.measure;
      break;
    case MeasuredImage::Status::Missing: probe.status = ProbeStatus::Missing; break;
    case MeasuredImage::Status::TooShort: probe.status = ProbeStatus::TooShort; break;
    case MeasuredImage::Status::TooLarge: probe.status = ProbeStatus::TooLarge; break;
    case MeasuredImage::Status::Refused: probe.status = ProbeStatus::Refused; break;
  }
  return probe;
}

}  // namespace cardprep
