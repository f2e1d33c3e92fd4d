#include "cardprep/check_images.h"

#include <algorithm>
#include <cstring>

#include "cardprep/boot_image.h"
#include "cardprep/card.h"
#include "cardprep/image_probe.h"
#include "cardprep/lzma_decoder.h"
#include "cardprep/partition_image.h"
#include "disk/partition.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

// Data held in memory: a raw boot image, or any unpacked container.
class MemoryImage final : public CheckImage {
 public:
  MemoryImage(IoBuffer data, std::uint64_t length, std::uint64_t sectors)
      : m_data(std::move(data)), m_length(length), m_sectors(sectors) {}
  std::uint64_t Sectors() const override { return m_sectors; }
  bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) override {
    const std::uint64_t size = std::uint64_t{count} * kSectorSize, offset = sector * kSectorSize;
    std::memset(out, 0, size);
    if (offset < m_length) std::memcpy(out, m_data.data() + offset, std::min(size, m_length - offset));
    return true;
  }

 private:
  IoBuffer m_data;
  std::uint64_t m_length;
  std::uint64_t m_sectors;
};

// A raw root or extra image, read from its file as the card is read.
class FileImage final : public CheckImage {
 public:
  FileImage(HostInput& file, std::uint64_t length) : m_file(file.Release()), m_length(length) {}
  ~FileImage() override { platform::Close(m_file); }
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  std::uint64_t Sectors() const override { return ImageTargetSectors(m_length); }
  bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) override {
    const std::uint64_t size = std::uint64_t{count} * kSectorSize, offset = sector * kSectorSize;
    std::memset(out, 0, size);
    if (offset >= m_length) return true;
    if (!platform::Seek(m_file, offset)) return false;
    const std::uint64_t want = std::min(size, m_length - offset);
    std::uint64_t have = 0;
    while (have < want) {
      std::uint32_t got = 0;
      if (!platform::Read(m_file, out + have, static_cast<std::uint32_t>(want - have), &got) || got == 0) return false;
      have += got;
    }
    return true;
  }

 private:
  platform::Handle m_file;
  std::uint64_t m_length;
};

// Opens the file and reads its length; false with *why set.
[[nodiscard]] bool OpenImage(const std::string& path, HostInput& file, std::uint64_t* length, std::string* why) {
  file.Open(path, HostUse::Image, platform::FileAccess::ReadExisting);
  if (!file.IsOpen()) {
    *why = file.Refusal().empty() ? "cannot be opened: " + platform::ErrorText(platform::LastError())
                                  : "is refused: " + file.Refusal();
    return false;
  }
  if (!platform::GetSize(file.get(), length)) {
    *why = "cannot be sized: " + platform::ErrorText(platform::LastError());
    return false;
  }
  if (*length > kMaxImageFileBytes) {
    *why = "is too large to read (" + std::to_string(*length) + " bytes)";
    return false;
  }
  return true;
}

[[nodiscard]] bool ReadWhole(HostInput& file, IoBuffer& into, std::uint64_t length, std::string* why) {
  std::uint64_t have = 0;
  while (have < length) {
    std::uint32_t got = 0;
    if (!platform::Read(file.get(), into.data() + have, static_cast<std::uint32_t>(length - have), &got) || got == 0) {
      *why = "cannot be read";
      return false;
    }
    have += got;
  }
  return true;
}

// Unpacks a container whose declared size is `declared`.
std::unique_ptr<CheckImage> Unpack(const IoBuffer& file, std::uint64_t length, std::uint64_t declared, bool boot,
                                   std::string* why) {
  if (declared > kMaxImageFileBytes) {
    *why = "declares an unpacked size too large to hold (" + std::to_string(declared) + " bytes)";
    return nullptr;
  }
  IoBuffer data(RoundUpToSector(declared) + kSectorSize);
  std::size_t produced = 0;
  if (!data || !DecodeLzmaImage(std::span(file.data(), length), std::span(data.data(), declared), &produced)) {
    *why = data ? "cannot be unpacked (no valid LZMA container)" : "needs more memory than can be had";
    return nullptr;
  }
  const std::uint64_t sectors = boot ? RoundUpToSector(produced) / kSectorSize : ImageTargetSectors(produced);
  return std::make_unique<MemoryImage>(std::move(data), produced, sectors);
}

}  // namespace

std::unique_ptr<CheckImage> LoadBootCheckImage(const std::string& path, std::string* why) {
  HostInput file;
  std::uint64_t length = 0;
  if (!OpenImage(path, file, &length, why)) return nullptr;
  IoBuffer contents(RoundUpToSector(length) + kSectorSize);
  if (!contents) {
    *why = "needs more memory than can be had";
    return nullptr;
  }
  if (!ReadWhole(file, contents, length, why)) return nullptr;
  if (IsRawBootImage(std::span(contents.data(), length))) {
    return std::make_unique<MemoryImage>(std::move(contents), length, RoundUpToSector(length) / kSectorSize);
  }
  if (length < kLzmaHeaderSize) {
    *why = "is neither raw (ED FE ED FE) nor a whole LZMA container";
    return nullptr;
  }
  return Unpack(contents, length, le::Get64(contents.data(), 5), true, why);
}

std::unique_ptr<CheckImage> LoadPartitionCheckImage(const std::string& path, std::string* why) {
  HostInput file;
  std::uint64_t length = 0;
  if (!OpenImage(path, file, &length, why)) return nullptr;
  if (!IsCompressedImageName(path)) return std::make_unique<FileImage>(file, length);
  if (length < kLzmaHeaderSize) {
    *why = "is too short for an LZMA container";
    return nullptr;
  }
  IoBuffer contents(length);
  if (!contents) {
    *why = "needs more memory than can be had";
    return nullptr;
  }
  if (!ReadWhole(file, contents, length, why)) return nullptr;
  return Unpack(contents, length, le::Get64(contents.data(), 5), false, why);
}

}  // namespace cardprep
