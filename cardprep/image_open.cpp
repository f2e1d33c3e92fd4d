#include "cardprep/image_open.h"

#include <array>
#include <cstring>

#include "cardprep/archive_sources.h"
#include "cardprep/card.h"
#include "cardprep/file_sources.h"
#include "cardprep/image_kind.h"
#include "cardprep/lzma_decoder.h"
#include "core/host_input.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

constexpr std::array<std::uint8_t, 4> kZipSignature = {'P', 'K', 0x03, 0x04};

// The layout and the writers count unpacked sizes in 32 bits.
constexpr std::uint64_t kMaxUnpackedBytes = UINT32_MAX;

MeasuredImage Refused(std::string why) {
  MeasuredImage m;
  m.status = MeasuredImage::Status::Refused;
  m.why = std::move(why);
  return m;
}

// An archive's size from its own structure; *why when it tells of damage.
bool MeasureArchive(const std::string& path, ImageFormat format, std::uint64_t* size, std::string* why) {
  switch (format) {
    case ImageFormat::Xz: return MeasureXzImage(path, size, why);
    case ImageFormat::Gzip: return MeasureGzipImage(path, size, why);
    case ImageFormat::Zstd: return MeasureZstdImage(path, size, why);
    case ImageFormat::Raw:
    case ImageFormat::LzmaContainer: break;
  }
  *why = "is no archive";
  return false;
}

}  // namespace

MeasuredImage MeasureImageFile(const std::string& path, ImageRole role) {
  MeasuredImage m;
  HostInput input;
  if (const Status opened = input.Open(path, HostUse::Image, platform::FileAccess::ReadExisting); !opened) {
    m.why = OpenFailurePhrase(opened.failure());
    return m;
  }
  std::uint64_t length = 0;
  if (!input.Size(&length)) {
    m.why = "cannot be sized: " + platform::ErrorText(platform::LastError());
    return m;
  }
  m.fileLength = length;
  if (length > kMaxImageFileBytes) {
    m.status = MeasuredImage::Status::TooLarge;
    return m;
  }
  std::array<std::uint8_t, kLzmaHeaderSize> head{};
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(length, head.size()));
  if (!input.ReadExactly(head.data(), got)) return Refused("cannot be read");
  const std::span<const std::uint8_t> first(head.data(), got);
  input.Close();

  m.status = MeasuredImage::Status::Ok;
  if (role == ImageRole::Boot && IsRawBootImage(first)) {
    m.measure = {ImageFormat::Raw, length};
    return m;
  }
  const bool container = role == ImageRole::Boot || IsCompressedImageName(path);
  if (!(role == ImageRole::Partition && container)) {
    if (const auto archive = ArchiveFormatOf(first)) {
      std::uint64_t size = 0;
      std::string why;
      if (!MeasureArchive(path, *archive, &size, &why)) return Refused(why);
      m.measure = {*archive, size};
      if (size > kMaxUnpackedBytes) m.status = MeasuredImage::Status::TooLarge;
      return m;
    }
    if (got >= kZipSignature.size() && std::equal(kZipSignature.begin(), kZipSignature.end(), head.begin())) {
      return Refused(role == ImageRole::Boot
                         ? "is zip-compressed: a boot image is raw, an LZMA container or an xz, gzip or zstd archive"
                         : "is zip-compressed: it would be written as it stands; unpack it first");
    }
  }
  if (!container) {
    m.measure = {ImageFormat::Raw, length};
    return m;
  }
  if (length < kLzmaHeaderSize) {
    m.status = MeasuredImage::Status::TooShort;
    return m;
  }
  // The full 64-bit size: a size beyond 32 bits is too large, not small.
  const std::uint64_t declared = le::Get64(head.data(), 5);
  if (declared > kMaxUnpackedBytes) m.status = MeasuredImage::Status::TooLarge;
  m.measure = {ImageFormat::LzmaContainer, declared};
  return m;
}

std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, const ImageMeasure& measure, std::string* why) {
  switch (measure.format) {
    case ImageFormat::Raw: return OpenRawImage(path, measure.size, why);
    case ImageFormat::LzmaContainer: return OpenLzmaContainer(path, measure.size, why);
    case ImageFormat::Xz: return OpenXzImage(path, measure.size, why);
    case ImageFormat::Gzip: return OpenGzipImage(path, measure.size, why);
    case ImageFormat::Zstd: return OpenZstdImage(path, measure.size, why);
  }
  *why = "is of no known format";
  return nullptr;
}

}  // namespace cardprep
