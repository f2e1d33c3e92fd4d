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
// exists, the LZMA SDK's LzmaDec elsewhere; both pass the same tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The backend.  `out` is not empty.  On success *produced holds the number of
// bytes written to `out`.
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
