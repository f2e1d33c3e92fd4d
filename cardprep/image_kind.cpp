#include "cardprep/image_kind.h"

#include "protocol/le.h"

bool IsCompressedImageName(const std::string& path) { return path.find(".rfc") != std::string::npos; }

bool IsRawBootImage(std::span<const std::uint8_t> file) {
  return file.size() > 4 && le::Get32(file.data(), 0) == kRawBootSignature;
}
