// What the layout needs to know about an image before the card is
// partitioned: is it compressed, and how large is its data.
#pragma once

#include <cstdint>
#include <string>

// True when the path contains ".rfc" anywhere (case-sensitive).
bool IsCompressedImageName(const std::string& path);

namespace cardprep {

enum class ProbeStatus {
  Ok,
  Missing,   // the file cannot be opened
  TooShort,  // a compressed image without a whole 13-byte header
  TooLarge,  // a file of 2 GiB or more, or a declared size beyond 32 bits
};

struct ImageProbe {
  ProbeStatus status = ProbeStatus::Missing;
  // The file's length for a raw image, the declared unpacked size for a
  // compressed one.
  std::uint32_t size = 0;
};

[[nodiscard]] ImageProbe ProbeImageSize(const std::string& path);

}  // namespace cardprep
