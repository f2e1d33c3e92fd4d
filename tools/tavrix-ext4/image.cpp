#include "tools/tavrix-ext4/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "ext4part/ext3_partition.h"
#include "platform/platform.h"
#include "tools/tavrix-ext4/card_image.h"

namespace tavrix_ext4 {
namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(static_cast<int>(platform::LastError()));
}

// Why the card cannot be had, naming the holder or the mount point.
std::string RefusalText(const std::string& path, const platform::CardRefusal& refusal) {
  using Reason = platform::CardRefusal::Reason;
  switch (refusal.reason) {
    case Reason::InUse: {
      std::string text = path + " is in use by another program";
      if (!refusal.holder.empty()) text += " (" + refusal.holder + ")";
      if (refusal.name != path) text += ", as " + refusal.name;
      return text + ": it is not touched while another program has it";
    }
    case Reason::Mounted: return path + " is mounted on " + refusal.mountPoint + ": it is not touched while mounted";
    case Reason::NotOpened:
    case Reason::None: break;
  }
  return "cannot open " + refusal.name + ": " + platform::ErrorText(refusal.error);
}

[[nodiscard]] platform::Handle Hold(const std::string& path, platform::CardUse use, std::string* error) {
  platform::CardRefusal refusal;
  const platform::Handle file = platform::HoldCard(path, use, &refusal);
  if (!platform::IsValid(file)) *error = RefusalText(path, refusal);
  return file;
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
  // IMAGE:N, N a partition number (a drive letter's colon has no digits
  // alone after it).
  if (const std::size_t colon = text.rfind(':');
      colon != std::string::npos && colon > 0 && colon + 1 < text.size() && text.size() - colon <= 4) {
    int number = 0;
    bool digits = true;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
      digits = digits && text[i] >= '0' && text[i] <= '9';
      if (digits) number = number * 10 + (text[i] - '0');
    }
    if (digits && number >= 1 && number <= 128) {
      image.path = text.substr(0, colon);
      image.partition = number;
      return image;
    }
  }
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at + 1 >= text.size() || at == 0) return image;
  std::uint64_t offset = 0;
  std::size_t end = text.size();
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = std::uint64_t{1} << 10;
      --end;
      break;
    case 'M':
    case 'm':
      unit = std::uint64_t{1} << 20;
      --end;
      break;
    case 'G':
    case 'g':
      unit = std::uint64_t{1} << 30;
      --end;
      break;
    default: break;
  }
  if (end == at + 1) return image;
  for (std::size_t i = at + 1; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return image;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (offset > (UINT64_MAX - digit) / 10) return image;
    offset = offset * 10 + digit;
  }
  if (offset > UINT64_MAX / unit) return image;
  image.path = text.substr(0, at);
  image.offset = offset * unit;
  image.offsetGiven = true;
  return image;
}

bool BindExisting(const ImageLocation& given, platform::CardUse use, CExt3Partition& part, std::string* error,
                  std::uint64_t* boundOffset) {
  ImageLocation image = given;
  const platform::Handle file = Hold(image.path, use, error);
  if (!platform::IsValid(file)) return false;
  std::uint64_t size = 0;
  if (!platform::GetSize(file, &size)) {
    *error = SystemError("cannot size", image.path);
    platform::Close(file);
    return false;
  }
  std::uint64_t length = 0;
  std::optional<PartitionPlace> place;
  if (image.partition != 0) {
    place = FindPartition(file, image.partition);
    if (!place) {
      *error = image.path + " has no partition " + std::to_string(image.partition) + " in a GPT or MBR table";
      platform::Close(file);
      return false;
    }
  } else if (!image.offsetGiven && !HasExt4Superblock(file, 0)) {
    place = FindPartition(file, 0);
    if (place) {
      std::fprintf(stderr, "tavrix-ext4: %s is a card image: partition %d at offset %llu (IMAGE:N takes another)\n",
                   image.path.c_str(), place->number, static_cast<unsigned long long>(place->offset));
    }
  }
  if (place) {
    image.offset = place->offset;
    length = place->length;
  }
  if (image.offset >= size) {
    *error = "offset " + std::to_string(image.offset) + " is at or past the end of " + image.path;
    platform::Close(file);
    return false;
  }
  if (length == 0 || length > size - image.offset) length = size - image.offset;
  if (boundOffset != nullptr) *boundOffset = image.offset;
  return Attach(image, file, length, part, error);
}

platform::Handle OpenCardForReading(const ImageLocation& image, std::uint64_t* size, std::string* error) {
  const platform::Handle file = Hold(image.path, platform::CardUse::Read, error);
  if (!platform::IsValid(file)) return platform::kInvalidHandle;
  if (!platform::GetSize(file, size)) {
    *error = SystemError("cannot size", image.path);
    platform::Close(file);
    return platform::kInvalidHandle;
  }
  return file;
}

namespace {

// IMAGE:N: the file system fills partition N of the existing card (or the
// --size bytes at its start); nothing outside that partition is written.
[[nodiscard]] bool BindPartitionForCreate(const ImageLocation& image, std::optional<std::uint64_t> length,
                                          CExt3Partition& part, std::string* error) {
  const platform::Handle file = Hold(image.path, platform::CardUse::Write, error);
  if (!platform::IsValid(file)) return false;
  const std::optional<PartitionPlace> place = FindPartition(file, image.partition);
  if (!place) {
    *error = image.path + " has no partition " + std::to_string(image.partition) + " in a GPT or MBR table";
    platform::Close(file);
    return false;
  }
  if (length && *length > place->length) {
    *error = "--size " + std::to_string(*length) + " does not fit partition " + std::to_string(image.partition) +
             " of " + image.path + " (" + std::to_string(place->length) + " bytes)";
    platform::Close(file);
    return false;
  }
  ImageLocation at = image;
  at.offset = place->offset;
  return Attach(at, file, length.value_or(place->length), part, error);
}

}  // namespace

bool BindForCreate(const ImageLocation& image, std::optional<std::uint64_t> length, CExt3Partition& part,
                   std::string* error) {
  if (image.partition != 0) return BindPartitionForCreate(image, length, part, error);
  platform::CardRefusal refusal;
  platform::Handle file = platform::HoldCard(image.path, platform::CardUse::Write, &refusal);
  // A new image is made empty first, then held like any other card: nothing
  // of an existing one changes before the hold is had.
  if (!platform::IsValid(file) && refusal.reason == platform::CardRefusal::Reason::NotOpened &&
      refusal.error == ENOENT) {
    const platform::Handle created = platform::OpenHostFile(image.path, platform::FileAccess::CreateAlways);
    if (!platform::IsValid(created)) {
      *error = SystemError("cannot create", image.path);
      return false;
    }
    platform::Close(created);
    file = platform::HoldCard(image.path, platform::CardUse::Write, &refusal);
  }
  if (!platform::IsValid(file)) {
    *error = RefusalText(image.path, refusal);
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
