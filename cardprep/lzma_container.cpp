#include <algorithm>

#include "cardprep/lzma_decoder.h"
#include "protocol/le.h"

namespace cardprep {

bool DecodeLzmaStream(std::span<const std::uint8_t, kLzmaPropsSize> props, std::span<const std::uint8_t> stream,
                      std::span<std::uint8_t> out, std::size_t* produced, const LzmaProgress& onProgress) {
  *produced = 0;
  LzmaStreamDecoder decoder;
  if (!decoder.Start(props, out.size())) return false;
  std::size_t in = 0;
  std::size_t done = 0;
  while (done < out.size()) {
    // Output is asked one report's worth at a time.
    const std::size_t sliceEnd = std::min(out.size(), (done / kLzmaReportBytes + 1) * kLzmaReportBytes);
    std::size_t consumed = 0, made = 0;
    const auto step = decoder.Decode(stream.subspan(in), out.subspan(done, sliceEnd - done), &consumed, &made);
    in += consumed;
    done += made;
    if (step == LzmaStreamDecoder::Step::Damaged) return false;
    if (step == LzmaStreamDecoder::Step::Ended) break;
    // All input used and nothing more to give: the stream ran dry.
    if (consumed == 0 && made == 0) return false;
    if (done == sliceEnd && done < out.size() && onProgress) onProgress(done);
  }
  *produced = done;
  return true;
}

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
