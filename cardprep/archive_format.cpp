#include <algorithm>
#include <array>

#include "cardprep/archive_sources.h"

namespace cardprep {

namespace {
constexpr std::array<std::uint8_t, 6> kXzMagic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::array<std::uint8_t, 2> kGzipMagic = {0x1F, 0x8B};
constexpr std::array<std::uint8_t, 4> kZstdMagic = {0x28, 0xB5, 0x2F, 0xFD};

template <std::size_t N>
bool StartsWith(std::span<const std::uint8_t> head, const std::array<std::uint8_t, N>& magic) {
  return head.size() >= N && std::equal(magic.begin(), magic.end(), head.begin());
}
}  // namespace

std::optional<ImageFormat> ArchiveFormatOf(std::span<const std::uint8_t> head) {
  if (StartsWith(head, kXzMagic)) return ImageFormat::Xz;
  if (StartsWith(head, kGzipMagic)) return ImageFormat::Gzip;
  if (StartsWith(head, kZstdMagic)) return ImageFormat::Zstd;
  return std::nullopt;
}

}  // namespace cardprep
