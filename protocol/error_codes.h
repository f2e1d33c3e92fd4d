// The error codes of a failed reply (bits 0 to 23 of its command word), each
// with its name and a one-line meaning.  The one table of them: the client's
// messages and anything else that names a code read it from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

enum ErrorCode : std::uint32_t {
  ERR_OPEN_DRIVE = 0x0F,
  ERR_NO_DRIVE = 0x10,
  ERR_LIST = 0x11,
  ERR_COPY = 0x12,
  ERR_PARTITIONING = 0x15,
  ERR_NO_DATA_PARTITION = 0x16,
  ERR_EXT4_CREATE = 0x17,
  ERR_NO_PARTITION = 0x18,
  ERR_EXT4_COPY = 0x19,
  ERR_BOOT_PARTITION = 0x1B,
  ERR_IMAGE_TOO_LARGE = 0x1C,
  ERR_IMAGE_MISSING = 0x1D,
  ERR_NO_MEMORY = 0x1E,
  ERR_WRITE = 0x1F,
  ERR_IMAGE_READ = 0x20,
};

struct ErrorDescription {
  ErrorCode code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr std::array<ErrorDescription, 15> kErrorTable = {{
    {ERR_OPEN_DRIVE, "ERR_OPEN_DRIVE",
     "the drive cannot be opened, or it is no removable medium with a readable layout"},
    {ERR_NO_DRIVE, "ERR_NO_DRIVE", "no drive is open to work on"},
    {ERR_LIST, "ERR_LIST", "the listing failed"},
    {ERR_COPY, "ERR_COPY", "the copy failed"},
    {ERR_PARTITIONING, "ERR_PARTITIONING", "the partitioning script cannot be written"},
    {ERR_NO_DATA_PARTITION, "ERR_NO_DATA_PARTITION",
     "partition 6 cannot be made: the layout does not fit the card, a partition size is refused, or partitioning "
     "left none"},
    {ERR_EXT4_CREATE, "ERR_EXT4_CREATE", "creating or filling the ext4 image failed"},
    {ERR_NO_PARTITION, "ERR_NO_PARTITION", "a target partition of the card cannot be selected"},
    {ERR_EXT4_COPY, "ERR_EXT4_COPY", "copying the ext4 file system onto the card failed"},
    {ERR_BOOT_PARTITION, "ERR_BOOT_PARTITION", "the boot partition cannot be selected"},
    {ERR_IMAGE_TOO_LARGE, "ERR_IMAGE_TOO_LARGE", "the boot image is larger than its partition allows"},
    {ERR_IMAGE_MISSING, "ERR_IMAGE_MISSING", "an image file named in the request cannot be opened"},
    {ERR_NO_MEMORY, "ERR_NO_MEMORY", "memory for an image cannot be had"},
    {ERR_WRITE, "ERR_WRITE", "writing to the card failed"},
    {ERR_IMAGE_READ, "ERR_IMAGE_READ", "reading or unpacking an image failed"},
}};

// The table's entry for `code`; nullptr for a code that is not in it.
inline constexpr const ErrorDescription* DescribeError(std::uint32_t code) {
  for (const ErrorDescription& entry : kErrorTable) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}
