// IMAGE[@OFFSET]: the ext4 file system of a host image file, at a byte offset
// (for instance a partition of a whole card image).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CExt3Partition;

namespace tavrix_ext4 {

struct ImageLocation {
  std::string path;
  std::uint64_t offset = 0;
};

// "card.img@1048576" → path and offset; a name without a numeric "@..." tail
// is taken whole.
ImageLocation ParseImageLocation(const std::string& text);

// Binds `part` to the image from the offset to the end of the file.
[[nodiscard]] bool BindExisting(const ImageLocation& image, CExt3Partition& part, std::string* error);

// Binds `part` to `length` bytes of the image (created if missing, grown
// sparsely if shorter), or to the rest of the file when `length` is absent.
[[nodiscard]] bool BindForCreate(const ImageLocation& image, std::optional<std::uint64_t> length, CExt3Partition& part,
                                 std::string* error);

}  // namespace tavrix_ext4
