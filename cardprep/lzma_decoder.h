// LZMA decoding of boot and partition images.
//
// Images carry the 13-byte header of the .lzma format (properties byte,
// 32-bit dictionary size, 64-bit unpacked size) before the stream.  Some
// image builders put four more bytes after the header, so the stream is tried
// at byte 13 first and at byte 17 when that fails.
//
// One decoding rule for every backend: decoding succeeds when the output
// buffer is full, or when the stream's end marker comes first (the output is
// then shorter); it fails on bad properties, corrupt data, or input that ends
// before either happens.  The backend is liblzma's raw decoder where liblzma
// exists, the LZMA SDK's LzmaDec elsewhere; both pass the same tests.  The
// backends only decode piece by piece; the rule lives once, above them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace cardprep {

inline constexpr std::size_t kLzmaPropsSize = 5;
inline constexpr std::size_t kLzmaHeaderSize = 13;
inline constexpr std::size_t kLzmaLateStreamStart = 17;
// Bytes 5..8 of the header: the low half of the unpacked size.
inline constexpr std::size_t kLzmaSizeFieldEnd = 9;

// Unpacking a large image takes seconds; the caller hears how far it got
// after every kLzmaReportBytes of output (and never after the last byte,
// which the caller learns from the result).
inline constexpr std::size_t kLzmaReportBytes = std::size_t{4} << 20;
using LzmaProgress = std::function<void(std::size_t produced)>;

// The backend: one LZMA1 stream decoded piece by piece, so that an image is
// unpacked a slice at a time straight to the card.
class LzmaStreamDecoder {
 public:
  LzmaStreamDecoder();
  ~LzmaStreamDecoder();
  LzmaStreamDecoder(const LzmaStreamDecoder&) = delete;
  LzmaStreamDecoder& operator=(const LzmaStreamDecoder&) = delete;

  // Ready for a new stream with these properties, of which at most
  // `outputLimit` bytes will be asked: no stream looks back further than its
  // output, so the window is never larger than that.  False on invalid
  // properties or when the window cannot be had.
  [[nodiscard]] bool Start(std::span<const std::uint8_t, kLzmaPropsSize> props, std::uint64_t outputLimit);

  enum class Step {
    Going,    // more may follow (with more input, or more room)
    Ended,    // the end marker was reached
    Damaged,  // the data is corrupt
  };
  // Decodes from `in` into `out`; *consumed and *produced say how much of
  // each was used.  No progress with all input used means the stream needs
  // more than `in` held.
  [[nodiscard]] Step Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t* consumed,
                            std::size_t* produced);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The properties with the dictionary no larger than `outputLimit` needs
// (never below the 4 KiB every decoder takes).
std::array<std::uint8_t, kLzmaPropsSize> WindowForOutput(std::span<const std::uint8_t, kLzmaPropsSize> props,
                                                         std::uint64_t outputLimit);

// One whole stream into `out` (not empty).  On success *produced holds the
// number of bytes written to `out`.
[[nodiscard]] bool DecodeLzmaStream(std::span<const std::uint8_t, kLzmaPropsSize> props,
                                    std::span<const std::uint8_t> stream, std::span<std::uint8_t> out,
                                    std::size_t* produced, const LzmaProgress& onProgress = {});

// The unpacked size that the container's header declares (its low 32 bits);
// nothing when the file is too short to hold that field.
std::optional<std::uint32_t> LzmaDeclaredSize(std::span<const std::uint8_t> file);

// Decodes a whole container file into `out` (normally as long as the declared
// size): the stream at byte 13, then at byte 17.  Files shorter than the
// header fail.  An empty `out` is full from the start.
[[nodiscard]] bool DecodeLzmaImage(std::span<const std::uint8_t> file, std::span<std::uint8_t> out,
                                   std::size_t* produced, const LzmaProgress& onProgress = {});

}  // namespace cardprep
