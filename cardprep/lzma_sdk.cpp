// The decoding rule over the LZMA SDK's one-call decoder, for builds without
// liblzma.  LZMA_FINISH_ANY stops at a full output buffer; running out of
// input first is reported as SZ_ERROR_INPUT_EOF.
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
}  // namespace

bool DecodeLzmaStream(std::span<const std::uint8_t, kLzmaPropsSize> props, std::span<const std::uint8_t> stream,
                      std::span<std::uint8_t> out, std::size_t* produced) {
  *produced = 0;
  SizeT outLen = out.size();
  SizeT inLen = stream.size();
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes res = LzmaDecode(out.data(), &outLen, stream.data(), &inLen, props.data(),
                              static_cast<unsigned>(props.size()), LZMA_FINISH_ANY, &status, &g_SdkAllocator);
  if (res != SZ_OK) return false;
  *produced = outLen;
  return true;
}

}  // namespace cardprep
