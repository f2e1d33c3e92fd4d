// The sources of the two formats the card's images came in first: a raw
// image, and an LZMA container unpacked on the fly.
#pragma once

#include <memory>
#include <string>

#include "cardprep/image_source.h"

namespace cardprep {

// The file's bytes as they stand, `size` of them (its length when it was
// measured: a file that has shrunk since fails Read).  Nothing, with *why,
// when it cannot be opened.
[[nodiscard]] std::unique_ptr<ImageSource> OpenRawImage(const std::string& path, std::uint64_t size, std::string* why);

// The container's stream unpacked, at most the `size` bytes its header
// declares (fewer when an end marker comes first).  The stream is read from
// byte 13; Retry reads it from byte 17, where some image builders put it.
// Nothing, with *why, when the file cannot be opened or holds no header.
[[nodiscard]] std::unique_ptr<ImageSource> OpenLzmaContainer(const std::string& path, std::uint64_t size,
                                                             std::string* why);

}  // namespace cardprep
