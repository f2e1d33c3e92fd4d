#include "cardprep/image_probe.h"

#include <array>

#include "cardprep/card.h"
#include "cardprep/lzma_decoder.h"
#include "core/host_input.h"
#include "platform/platform.h"
#include "protocol/le.h"

bool IsCompressedImageName(const std::string& path) { return path.find(".rfc") != std::string::npos; }

namespace cardprep {

ImageProbe ProbeImageSize(const std::string& path) {
  const HostInput file(path, HostUse::Image, platform::FileAccess::ReadExisting);
  if (!file.IsOpen()) return {ProbeStatus::Missing, 0};
  std::uint64_t length = 0;
  if (!platform::GetSize(file.get(), &length)) return {ProbeStatus::Missing, 0};
  if (length > kMaxImageFileBytes) return {ProbeStatus::TooLarge, 0};
  if (!IsCompressedImageName(path)) return {ProbeStatus::Ok, static_cast<std::uint32_t>(length)};

  // The header's size field; the writer refuses a container without a whole
  // header, so such a file is refused here already, before the card changes.
  if (length < kLzmaHeaderSize) return {ProbeStatus::TooShort, 0};
  std::array<std::uint8_t, kLzmaHeaderSize> header{};
  std::uint32_t got = 0;
  if (!platform::Read(file.get(), header.data(), kLzmaHeaderSize, &got) || got != kLzmaHeaderSize) {
    return {ProbeStatus::TooShort, 0};
  }
  if (le::Get32(header.data(), 9) != 0) return {ProbeStatus::TooLarge, 0};
  return {ProbeStatus::Ok, le::Get32(header.data(), 5)};
}

}  // namespace cardprep
