// The LZMA1 decoder over the LZMA SDK's LzmaDec, for builds without
// liblzma.  LZMA_FINISH_ANY stops wherever the output is full; a stream cut
// short reports that it needs more input.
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

struct LzmaStreamDecoder::State {
  CLzmaDec decoder;
  State() { LzmaDec_Construct(&decoder); }
  ~State() { LzmaDec_Free(&decoder, &g_SdkAllocator); }
};

LzmaStreamDecoder::LzmaStreamDecoder() = default;
LzmaStreamDecoder::~LzmaStreamDecoder() = default;

bool LzmaStreamDecoder::Start(std::span<const std::uint8_t, kLzmaPropsSize> props, std::uint64_t outputLimit) {
  m_state.reset();
  const auto windowed = WindowForOutput(props, outputLimit);
  auto state = std::make_unique<State>();
  if (LzmaDec_Allocate(&state->decoder, windowed.data(), static_cast<unsigned>(windowed.size()), &g_SdkAllocator) !=
      SZ_OK) {
    return false;
  }
  LzmaDec_Init(&state->decoder);
  m_state = std::move(state);
  return true;
}

LzmaStreamDecoder::Step LzmaStreamDecoder::Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                  std::size_t* consumed, std::size_t* produced) {
  *consumed = 0;
  *produced = 0;
  if (!m_state) return Step::Damaged;
  SizeT outLen = out.size();
  SizeT inLen = in.size();
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes result = LzmaDec_DecodeToBuf(&m_state->decoder, out.data(), &outLen, in.data(), &inLen, LZMA_FINISH_ANY,
                                          &status);
  *consumed = inLen;
  *produced = outLen;
  if (result != SZ_OK) return Step::Damaged;
  return status == LZMA_STATUS_FINISHED_WITH_MARK ? Step::Ended : Step::Going;
}

}  // namespace cardprep
