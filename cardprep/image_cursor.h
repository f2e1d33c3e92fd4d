// An image's bytes at any offset, read again from a source opened anew: the
// read-back that names a differing sector and the card check read forward,
// where each read goes on from the last; a read behind it starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "cardprep/image_source.h"

namespace cardprep {

class ImageCursor {
 public:
  using Opener = std::function<std::unique_ptr<ImageSource>()>;
  explicit ImageCursor(Opener open) : m_open(std::move(open)) {}

  // out.size() bytes from image byte `offset`, zeros past the image's end.
  // False when the image cannot be opened or read (Failure() then says why
  // for the last source).
  [[nodiscard]] bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);

 private:
  [[nodiscard]] bool SkipTo(std::uint64_t offset);

  Opener m_open;
  std::unique_ptr<ImageSource> m_source;
};

}  // namespace cardprep
