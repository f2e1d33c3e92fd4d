// Which format an image file is in, what it unpacks to, and its source.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cardprep/image_source.h"

namespace cardprep {

// A root or extra image is an LZMA container by its name (".rfc"); a boot
// image by lacking the raw signature.  Either is an xz, gzip or zstd archive
// by its first bytes.
enum class ImageRole { Boot, Partition };

struct MeasuredImage {
  enum class Status {
    Ok,
    Missing,   // the file cannot be opened
    TooShort,  // an LZMA container without a whole header
    TooLarge,  // a file or an unpacked size of 2 GiB or more (4 GiB for a container's declared size)
    Refused,   // a zip file, or an archive that is damaged or cannot be unpacked: `why`
  };
  Status status = Status::Missing;
  ImageMeasure measure;
  // For Refused and Missing: the reason, to follow the file's path ("is
  // damaged: ...", "cannot be opened: No such file or directory").
  std::string why;
  // The file's own length.
  std::uint64_t fileLength = 0;
};

// Looks at the file, reads the format's size fields (or unpacks it once
// where the format stores none) and writes nothing.
[[nodiscard]] MeasuredImage MeasureImageFile(const std::string& path, ImageRole role);

// The source of a measured image.  Nothing, with *why, when the file cannot
// be opened again.
[[nodiscard]] std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, const ImageMeasure& measure,
                                                           std::string* why);

}  // namespace cardprep
