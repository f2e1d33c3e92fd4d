// Images packed as xz, gzip or zstd archives: measured before the card is
// touched, then unpacked on the fly while they are written.
//
// Every reason (`*why`, ImageSource::Failure()) is a phrase that follows the
// image's path in a log line: "is damaged: its data fails its check at
// unpacked byte 1048576", "is cut short: it ends at unpacked byte 123".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cardprep/image_source.h"

namespace cardprep {

// The most memory an xz image's decoder may take, and the largest zstd
// window (2^27 bytes, 128 MiB) a zstd image may ask for: an image made with a
// larger window is refused rather than let it take the service's memory.
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{256} << 20;
inline constexpr int kZstdWindowLogMax = 27;

// The archive format whose magic bytes begin `head` (the file's first
// bytes; six are enough); nullopt for anything else.
[[nodiscard]] std::optional<ImageFormat> ArchiveFormatOf(std::span<const std::uint8_t> head);

// The exact number of bytes the image unpacks to.  An xz image's size comes
// from its stream indexes, a zstd image's from its frame headers where every
// frame declares one; a gzip image, and a zstd image with a frame that
// declares no size, is unpacked once and counted (which also proves every
// member's or frame's check).  Bytes after the last stream, member or frame
// are refused (an xz image's stream padding excepted).
[[nodiscard]] bool MeasureXzImage(const std::string& path, std::uint64_t* size, std::string* why);
[[nodiscard]] bool MeasureGzipImage(const std::string& path, std::uint64_t* size, std::string* why);
[[nodiscard]] bool MeasureZstdImage(const std::string& path, std::uint64_t* size, std::string* why);

// A source that unpacks the image while it is read and hands out exactly
// `size` bytes (what Measure gave): data that unpacks to more or to fewer
// bytes, or fails a check, makes Read fail with the unpacked byte where it
// went wrong.  nullptr with *why when the file cannot be opened or the
// decoder cannot be had.
[[nodiscard]] std::unique_ptr<ImageSource> OpenXzImage(const std::string& path, std::uint64_t size, std::string* why);
[[nodiscard]] std::unique_ptr<ImageSource> OpenGzipImage(const std::string& path, std::uint64_t size, std::string* why);
[[nodiscard]] std::unique_ptr<ImageSource> OpenZstdImage(const std::string& path, std::uint64_t size, std::string* why);

}  // namespace cardprep
