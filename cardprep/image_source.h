// An image's bytes as they go to the card, slice by slice: read as they
// stand, or unpacked on the fly from an LZMA container or an xz, gzip or
// zstd archive.  Whatever the image's size, a source holds no more than its
// decoder's window and one input slice, so the service's memory does not
// grow with the images it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace cardprep {

// How an image file's bytes become the card's.
enum class ImageFormat {
  Raw,            // as it stands
  LzmaContainer,  // the 13-byte .lzma header, then a raw LZMA1 stream
  Xz,
  Gzip,
  Zstd,
};

// Whether the service unpacks images of this format while writing them.
[[nodiscard]] constexpr bool IsPacked(ImageFormat format) { return format != ImageFormat::Raw; }

// Host files are read this much at a time.
inline constexpr std::size_t kSourceInputSlice = std::size_t{1} << 20;

class ImageSource {
 public:
  ImageSource() = default;
  virtual ~ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  // Fills `into` with the image's next bytes; *got is smaller than
  // into.size() only at the image's end, and 0 on every call after it.
  // False when the file cannot be read or its data is damaged: Failure()
  // then names what and where, in the image's (unpacked) bytes.
  [[nodiscard]] virtual bool Read(std::span<std::uint8_t> into, std::size_t* got) = 0;

  // Starts over from the image's first byte, reading the file the next way
  // there is (an LZMA container whose stream begins at byte 17 rather than
  // 13); false when no other way is left.  A writer calls it after Read
  // failed and writes everything again.
  [[nodiscard]] virtual bool Retry() { return false; }

  // Bytes handed out so far since the start (or the last Retry).
  std::uint64_t Produced() const { return m_produced; }
  const std::string& Failure() const { return m_failure; }

 protected:
  // For implementations: counts what Read hands out, and records why it
  // could not go on ("the data is damaged at unpacked byte 123456").
  void Count(std::size_t bytes) { m_produced += bytes; }
  void Restart() {
    m_produced = 0;
    m_failure.clear();
  }
  [[nodiscard]] bool Failed(std::string why) {
    m_failure = std::move(why);
    return false;
  }

 private:
  std::uint64_t m_produced = 0;
  std::string m_failure;
};

// What a format's structure tells before anything is unpacked: the bytes
// the image gives the card.  For an LZMA container that is the size its
// header declares (an end marker may stop it earlier); for the archives it
// is exact (read from the xz index, the zstd frame headers, or counted by
// unpacking once where the format stores no size).
struct ImageMeasure {
  ImageFormat format = ImageFormat::Raw;
  std::uint64_t size = 0;
};

}  // namespace cardprep
