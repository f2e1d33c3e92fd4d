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

bool Attach(const ImageSpec& spec, platform::Handle file, std::uint64_t length, CExt3Partition& part,
            std::string* error) {
#ifdef __linux__
  // File data comes in long runs with a map block between them; a wider
  // read-ahead keeps the disk busy across those small jumps.
  ::posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  if (!part.AttachHostFile(file, length, false, spec.offset)) {
    *error = "cannot bind " + spec.path;
    return false;
  }
  part.InitBlockDevice();
  return true;
}

}  // namespace

ImageSpec ParseImageSpec(const std::string& text) {
  ImageSpec spec{text, 0};
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at + 1 >= text.size() || at == 0) return spec;
  std::uint64_t offset = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return spec;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (offset > (UINT64_MAX - digit) / 10) return spec;
    offset = offset * 10 + digit;
  }
  spec.path = text.substr(0, at);
  spec.offset = offset;
  return spec;
}

bool BindExisting(const ImageSpec& spec, CExt3Partition& part, std::string* error) {
  const platform::Handle file = platform::OpenHostFile(spec.path, platform::FileAccess::ReadWriteExisting);
  if (!platform::IsValid(file)) {
    *error = SystemError("cannot open", spec.path);
    return false;
  }
  std::uint64_t size = 0;
  if (!platform::GetSize(file, &size)) {
    *error = SystemError("cannot size", spec.path);
    platform::Close(file);
    return false;
  }
  if (spec.offset >= size) {
    *error = "offset " + std::to_string(spec.offset) + " is at or past the end of " + spec.path;
    platform::Close(file);
    return false;
  }
  return Attach(spec, file, size - spec.offset, part, error);
}

bool BindForCreate(const ImageSpec& spec, std::optional<std::uint64_t> length, CExt3Partition& part,
                   std::string* error) {
  platform::Handle file = platform::OpenHostFile(spec.path, platform::FileAccess::ReadWriteExisting);
  if (!platform::IsValid(file) && platform::LastError() == ENOENT)
    file = platform::OpenHostFile(spec.path, platform::FileAccess::CreateAlways);
  if (!platform::IsValid(file)) {
    *error = SystemError("cannot open", spec.path);
    return false;
  }
  std::uint64_t size = 0;
  if (!platform::GetSize(file, &size)) {
    *error = SystemError("cannot size", spec.path);
    platform::Close(file);
    return false;
  }
  std::uint64_t bytes = size > spec.offset ? size - spec.offset : 0;
  if (length) {
    bytes = *length;
    if (spec.offset > UINT64_MAX - bytes) {
      *error = "offset and size overflow";
      platform::Close(file);
      return false;
    }
    if (size < spec.offset + bytes && !platform::SetFileLength(file, spec.offset + bytes)) {
      *error = SystemError("cannot grow", spec.path);
      platform::Close(file);
      return false;
    }
  }
  return Attach(spec, file, bytes, part, error);
}

}  // namespace tavrix_ext4
