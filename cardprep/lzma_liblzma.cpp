// The LZMA1 decoder over liblzma's raw decoder.  The raw decoder knows
// nothing of the expected size: the caller stops asking once it has all it
// wants.  The end marker shows as LZMA_STREAM_END; a stream cut short as no
// progress (LZMA_BUF_ERROR on the second call without any).
#include <lzma.h>

#include <cstdlib>

#include "cardprep/lzma_decoder.h"

namespace cardprep {

struct LzmaStreamDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~State() { lzma_end(&stream); }
};

LzmaStreamDecoder::LzmaStreamDecoder() = default;
LzmaStreamDecoder::~LzmaStreamDecoder() = default;

bool LzmaStreamDecoder::Start(std::span<const std::uint8_t, kLzmaPropsSize> props, std::uint64_t outputLimit) {
  m_state.reset();
  const auto windowed = WindowForOutput(props, outputLimit);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, windowed.data(), windowed.size()) != LZMA_OK) return false;
  auto state = std::make_unique<State>();
  const lzma_ret ret = lzma_raw_decoder(&state->stream, filters);
  std::free(filters[0].options);
  if (ret != LZMA_OK) return false;
  m_state = std::move(state);
  return true;
}

LzmaStreamDecoder::Step LzmaStreamDecoder::Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                  std::size_t* consumed, std::size_t* produced) {
  *consumed = 0;
  *produced = 0;
  if (!m_state) return Step::Damaged;
  lzma_stream& strm = m_state->stream;
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
  *consumed = in.size() - strm.avail_in;
  *produced = out.size() - strm.avail_out;
  switch (ret) {
    case LZMA_OK:
    case LZMA_BUF_ERROR: return Step::Going;
    case LZMA_STREAM_END: return Step::Ended;
    default: return Step::Damaged;
  }
}

}  // namespace cardprep
