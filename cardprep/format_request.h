// The FormatCard request payload: two sector counts and five NUL-terminated
// UTF-8 strings, packed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cardprep {

// The optional image paths stand as this word when the client left them out.
inline constexpr const char* kNoImage = "none";
inline bool HasImage(const std::string& path) { return path != kNoImage; }

struct FormatRequest {
  bool quick = false;
  // Bits 0 to 22 of the argument: any of them set asks for the written
  // chunks only.
  std::uint32_t writtenChunksOnly = 0;
  // Bit 23: read back what was written.
  bool verify = false;
  std::int32_t partition1Sectors = 0;
  std::int32_t partition2Sectors = 0;
  std::string ext4ImagePath;
  std::string bootImagePath;
  std::string rootFsImagePath = kNoImage;
  std::string extraImagePath = kNoImage;
  std::string copyListPath;
};

// Parses the payload that was received (never looking past it).  False when
// it ends before the field named in *missingField is complete.
[[nodiscard]] bool ParseFormatRequest(std::span<const std::uint8_t> payload, std::uint32_t argument,
                                      FormatRequest* request, const char** missingField);

}  // namespace cardprep
