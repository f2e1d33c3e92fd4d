// IMAGE[@OFFSET]: the ext4 file system of a host image file, at a byte offset
// (for instance a partition of a whole card image).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

class CExt3Partition;

namespace tavrix_ext4 {

struct ImageLocation {
  std::string path;
  std::uint64_t offset = 0;
  bool offsetGiven = false;
  int partition = 0;  // IMAGE:N; 0 for none
};

// "card.img@1048576" (or @1024K, @1M, @1G) → path and offset; "card.img:6" →
// path and partition 6 of its table; a name without such a tail is taken
// whole.
ImageLocation ParseImageLocation(const std::string& text);

// Holds the card for `use` (platform::HoldCard: refused while another
// program holds it or it is mounted, with `error` naming the holder or the
// mount point) and binds `part` to the image from the offset to the end of
// the file, or to the partition named.  A whole card image (a partition
// table and no ext4 at its start) is bound to its data partition, with a
// line saying so.  `boundOffset` (if given) receives the offset bound.  The
// hold lasts until `part` lets the file go.
[[nodiscard]] bool BindExisting(const ImageLocation& image, platform::CardUse use, CExt3Partition& part,
                                std::string* error, std::uint64_t* boundOffset = nullptr);

// Holds the whole card image or block device as a reader (shared with other
// readers, refused while a writer holds it or it is mounted) and opens it for
// the card check; its length in bytes goes to *size.  Invalid with *error set.
[[nodiscard]] platform::Handle OpenCardForReading(const ImageLocation& image, std::uint64_t* size, std::string* error);

// Holds the card as a writer and binds `part` to `length` bytes of the image
// (created if missing, grown sparsely if shorter), or to the rest of the
// file when `length` is absent.  IMAGE:N binds partition N of an existing
// card (`length` bytes of it at most), or fails naming why.
[[nodiscard]] bool BindForCreate(const ImageLocation& image, std::optional<std::uint64_t> length, CExt3Partition& part,
                                 std::string* error);

}  // namespace tavrix_ext4
