// The copy list: 512-byte records back to back, no header, no trailer.  Each
// record holds two 256-byte NUL-terminated paths, Source then Target.  For
// CopyToDisk Source is a host path (empty for a directory record) and Target
// an ext4 path; CopyFromDisk reads the same records with the roles swapped.
//
// Header-only on purpose: the client writes lists with the same definitions
// that the service reads them with.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t kCopyListRecordSize = 512;
inline constexpr std::size_t kCopyListFieldSize = 256;
// Longest path text a field can hold: the NUL needs the last byte.
inline constexpr std::size_t kCopyListPathMax = kCopyListFieldSize - 1;

struct CopyListRecord {
  std::array<char, kCopyListFieldSize> Source{};
  std::array<char, kCopyListFieldSize> Target{};

  // A field is usable only when its NUL lies inside its own 256 bytes;
  // otherwise reading it as a string would run into the next field.
  static bool Terminated(const std::array<char, kCopyListFieldSize>& field) {
    return std::find(field.begin(), field.end(), '\0') != field.end();
  }
  bool Valid() const { return Terminated(Source) && Terminated(Target); }
  // Directory record of CopyToDisk.
  bool SourceEmpty() const { return Source[0] == '\0'; }
};

// Raw bytes to a record: the two fields as they stand.
inline CopyListRecord DecodeCopyListRecord(std::span<const std::uint8_t, kCopyListRecordSize> bytes) {
  CopyListRecord record;
  std::copy_n(bytes.begin(), kCopyListFieldSize, reinterpret_cast<std::uint8_t*>(record.Source.data()));
  std::copy_n(bytes.begin() + kCopyListFieldSize, kCopyListFieldSize,
              reinterpret_cast<std::uint8_t*>(record.Target.data()));
  return record;
}

// Two paths to a record, NUL-padded.  False when a path does not fit its
// field (at most 255 bytes) or holds a NUL of its own.
[[nodiscard]] inline bool EncodeCopyListRecord(std::string_view source, std::string_view target,
                                               std::span<std::uint8_t, kCopyListRecordSize> bytes) {
  if (source.size() > kCopyListPathMax || target.size() > kCopyListPathMax) return false;
  if (source.find('\0') != std::string_view::npos || target.find('\0') != std::string_view::npos) return false;
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  std::copy(source.begin(), source.end(), bytes.begin());
  std::copy(target.begin(), target.end(), bytes.begin() + kCopyListFieldSize);
  return true;
}
