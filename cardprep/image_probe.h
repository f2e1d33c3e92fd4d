// What the layout needs to know about a root or extra image before the card
// is partitioned: its format, and how large its data is.
#pragma once

#include <cstdint>
#include <string>

#include "cardprep/image_kind.h"
#include "cardprep/image_source.h"


namespace cardprep {

enum class ProbeStatus {
  Ok,
  Missing,   // the file cannot be opened
  TooShort,  // a compressed image without a whole 13-byte header
  TooLarge,  // a file of 2 GiB or more, or an unpacked size beyond 32 bits
  Refused,   // a zip file, or an archive that is damaged: `why`
};

struct ImageProbe {
  ProbeStatus status = ProbeStatus::Missing;
  // The file's length for a raw image, the unpacked size (declared, for an
  // LZMA container) for a packed one.
  std::uint32_t size = 0;
  // What the writer reads it as, for Ok.
  ImageMeasure measure;
  // Why it was refused, to follow the path.
  std::string why;
};

[[nodiscard]] ImageProbe ProbeImageSize(const std::string& path);

}  // namespace cardprep
