#include "tools/tavrix-ext4/image.h"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "ext4part/ext3_partition.h"
#include "platform/platform.h"

namespace tavrix_ext4 {
namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(static_cast<int>(platform::LastError()));
}

[[nodiscard]] bool Attach(const ImageLocation& image, platform::Handle file, std::uint64_t length, CExt3Partition& part,
                          std::string* error) {
#ifdef __linux__
  // File data comes in long runs with a map block between them; a wider
  // read-ahead keeps the disk busy across those small jumps.
  ::posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  if (!part.AttachHostFile(file, length, false, image.offset)) {
    *error = "cannot bind " + image.path;
    return false;
  }
  part.InitBlockDevice();
  return true;
}

}  // namespace

ImageLocation ParseImageLocation(const std::string& text) {
  ImageLocation image{text, 0};
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at + 1 >= text.size() || at == 0) return image;
  std::uint64_t offset = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return image;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (offset > (UINT64_MAX - digit) / 10) return image;
    offset = offset * 10 + digit;
  }
  image.path = text.substr(0, at);
  image.offset = offset;
  return image;
}

bool BindExisting(const ImageLocation& image, CExt3Partition& part, std::string* error) {
  const platform::Handle file = platform::OpenHostFile(image.path, platform::FileAccess::ReadWriteExisting);
  if (!platform::IsValid(file)) {
    *error = SystemError("cannot open", image.path);
    return false;
  }
  std::uint64_t size = 0;
  if (!platform::GetSize(file, &size)) {
    *error = SystemError("cannot size", image.path);
    platform::Close(file);
    return false;
  }
  if (image.offset >= size) {
    *error = "offset " + std::to_string(image.offset) + " is at or past the end of " + image.path;
    platform::Close(file);
    return false;
  }
  return Attach(image, file, size - image.offset, part, error);
}

bool BindForCreate(const ImageLocation& image, std::optional<std::uint64_t> length, CExt3Partition& part,
                   std::string* error) {
  platform::Handle file = platform::OpenHostFile(image.path, platform::FileAccess::ReadWriteExisting);
  if (!platform::IsValid(file) && platform::LastError() == ENOENT)
    file = platform::OpenHostFile(image.path, platform::FileAccess::CreateAlways);
  if (!platform::IsValid(file)) {
    *error = SystemError("cannot open", image.path);
    return false;
  }
  std::uint64_t size = 0;
  if (!platform::GetSize(file, &size)) {
    *error = SystemError("cannot size", image.path);
    platform::Close(file);
    return false;
  }
  std::uint64_t bytes = size > image.offset ? size - image.offset : 0;
  if (length) {
    bytes = *length;
    if (image.offset > UINT64_MAX - bytes) {
      *error = "offset and size overflow";
      platform::Close(file);
      return false;
    }
    if (size < image.offset + bytes && !platform::SetFileLength(file, image.offset + bytes)) {
      *error = SystemError("cannot grow", image.path);
      platform::Close(file);
      return false;
    }
  }
  return Attach(image, file, bytes, part, error);
}

}  // namespace tavrix_ext4
