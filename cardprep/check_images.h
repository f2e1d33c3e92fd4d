// The images a card check compares the card with, as the full format puts
// them on the card: a boot image raw or unpacked from its LZMA container, a
// root or extra image raw (read as it is compared) or unpacked when its
// name makes it a container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/io_buffer.h"
#include "core/host_input.h"

namespace cardprep {

class CheckImage {
 public:
  virtual ~CheckImage() = default;
  // The sectors the format writes of it (its data padded with zeros).
  virtual std::uint64_t Sectors() const = 0;
  // `count` sectors from `sector` into `out`; zeros past the data.  False
  // when the file gives fewer bytes than it had.
  [[nodiscard]] virtual bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) = 0;
};

// Loads an image; nothing with *why saying what went wrong (the file cannot
// be opened, is too large, cannot be unpacked).
[[nodiscard]] std::unique_ptr<CheckImage> LoadBootCheckImage(const std::string& path, std::string* why);
[[nodiscard]] std::unique_ptr<CheckImage> LoadPartitionCheckImage(const std::string& path, std::string* why);

}  // namespace cardprep
