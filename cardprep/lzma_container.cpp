#include "cardprep/lzma_decoder.h"

#include "protocol/le.h"

namespace cardprep {

std::optional<std::uint32_t> LzmaDeclaredSize(std::span<const std::uint8_t> file) {
  if (file.size() < kLzmaSizeFieldEnd) return std::nullopt;
  return le::Get32(file.data(), 5);
}

bool DecodeLzmaImage(std::span<const std::uint8_t> file, std::span<std::uint8_t> out, std::size_t* produced,
                     const LzmaProgress& onProgress) {
  *produced = 0;
  if (file.size() < kLzmaHeaderSize) return false;
  if (out.empty()) return true;
  const auto props = file.first<kLzmaPropsSize>();
  for (const std::size_t start : {kLzmaHeaderSize, kLzmaLateStreamStart}) {
    if (file.size() < start) break;
    if (DecodeLzmaStream(props, file.subspan(start), out, produced, onProgress)) return true;
  }
  *produced = 0;
  return false;
}

}  // namespace cardprep
