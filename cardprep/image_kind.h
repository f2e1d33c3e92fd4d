// The two rules by which an image was first told packed from raw: a root or
// extra image by its name, a boot image by its first four bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// True when the path contains ".rfc" anywhere (case-sensitive): the root or
// extra image is then an LZMA container.
bool IsCompressedImageName(const std::string& path);

// Raw boot images start with this signature (ED FE ED FE); every other boot
// image is packed.
inline constexpr std::uint32_t kRawBootSignature = 0xFEEDFEED;

// Whether a boot image file is raw (written as it stands) rather than a
// container to unpack: a file of four bytes or fewer never is.
[[nodiscard]] bool IsRawBootImage(std::span<const std::uint8_t> file);
