// The decoding rule over the LZMA SDK's one-call decoder, for builds without
// liblzma.  LZMA_FINISH_ANY stops at a full output buffer; running out of
// input first is reported as SZ_ERROR_INPUT_EOF.
#include <algorithm>
#include <cstdlib>

#include "cardprep/lzma_decoder.h"

extern "C" {
#include "LzmaDec.h"
}

namespace cardprep {

namespace {
void* SdkAlloc(void* /*p*/, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void* /*p*/, void* address) { std::free(address); }
ISzAlloc g_SdkAllocator = {SdkAlloc, SdkFree};
// The range coder's first bytes: a shorter stream cannot start.
constexpr std::size_t kRangeCoderInitBytes = 5;

struct DecoderGuard {
  CLzmaDec* decoder;
  ~DecoderGuard() { LzmaDec_FreeProbs(decoder, &g_SdkAllocator); }
};
}  // namespace

bool DecodeLzmaStream(std::span<const std::uint8_t, kLzmaPropsSize> props, std::span<const std::uint8_t> stream,
                      std::span<std::uint8_t> out, std::size_t* produced, const LzmaProgress& onProgress) {
  *produced = 0;
  // The SDK's one-call decoder, LzmaDecode, run to a rising output limit so
  // that the caller hears how far it got.
  if (stream.size() < kRangeCoderInitBytes) return false;
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (LzmaDec_AllocateProbs(&decoder, props.data(), static_cast<unsigned>(props.size()), &g_SdkAllocator) != SZ_OK) {
    return false;
  }
  const DecoderGuard guard{&decoder};
  decoder.dic = out.data();
  decoder.dicBufSize = out.size();
  LzmaDec_Init(&decoder);
  std::size_t consumed = 0;
  for (;;) {
    const SizeT limit = std::min(out.size(), decoder.dicPos + kLzmaReportBytes);
    SizeT inLen = stream.size() - consumed;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    if (LzmaDec_DecodeToDic(&decoder, limit, stream.data() + consumed, &inLen, LZMA_FINISH_ANY, &status) != SZ_OK) {
      return false;
    }
    consumed += inLen;
    if (status == LZMA_STATUS_NEEDS_MORE_INPUT) return false;
    // Full, the end marker, or a stop short of the limit: as LzmaDecode ends.
    if (decoder.dicPos == out.size() || decoder.dicPos < limit || status == LZMA_STATUS_FINISHED_WITH_MARK) {
      *produced = decoder.dicPos;
      return true;
    }
    if (onProgress) onProgress(decoder.dicPos);
  }
}

}  // namespace cardprep
