// Builds LZMA container images for tests with liblzma's encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cardprep::fixtures {

inline constexpr bool kEndMarker = true;
inline constexpr bool kNoEndMarker = false;

// Header (props, dictionary size, 64-bit unpacked size: `declaredSize`, else
// the data's size), `extraHeaderBytes` more bytes (4 puts the stream at byte
// 17), then a raw LZMA1 stream of `data`, ended by an end marker or not.
std::vector<std::uint8_t> MakeLzmaImage(const std::vector<std::uint8_t>& data, bool endMarker = kEndMarker,
                                        std::size_t extraHeaderBytes = 0,
                                        std::optional<std::uint64_t> declaredSize = std::nullopt);

// Data that compresses but is not trivial: a repeating text with a counter.
std::vector<std::uint8_t> SampleData(std::size_t size, std::uint32_t seed = 1);

}  // namespace cardprep::fixtures
