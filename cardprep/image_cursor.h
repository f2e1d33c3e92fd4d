// An image's bytes at any offset, read again from a source opened anew: the
// read-back that names a differing sector and the card check read forward,
// where each read goes on from the last; a read behind it starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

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
  // Reads the image to its end: *length is what it really holds (an LZMA
  // container's end marker may come before its declared size).
  [[nodiscard]] bool Length(std::uint64_t* length);
  // Why the last ReadAt or Length failed.
  const std::string& Failure() const { return m_failure; }

 private:
  [[nodiscard]] bool SkipTo(std::uint64_t offset);
  // Runs `read` on the source, opened if need be, and again over every
  // other way of reading the file while it fails.
  [[nodiscard]] bool WithRetries(const std::function<bool()>& read);

  Opener m_open;
  std::unique_ptr<ImageSource> m_source;
  std::string m_failure;
};

}  // namespace cardprep
