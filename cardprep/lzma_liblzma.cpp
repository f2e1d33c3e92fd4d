// The decoding rule over liblzma's raw LZMA1 decoder.  The raw decoder knows
// nothing of the expected size, so it is stopped as soon as the output buffer
// is full; the end marker shows as LZMA_STREAM_END with less output, and a
// stream cut short as LZMA_BUF_ERROR once no more progress can be made.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>

#include "cardprep/lzma_decoder.h"

namespace cardprep {

namespace {
struct StreamGuard {
  lzma_stream* stream;
  ~StreamGuard() { lzma_end(stream); }
};
struct OptionsGuard {
  void* options;
  ~OptionsGuard() { std::free(options); }
};
}  // namespace

bool DecodeLzmaStream(std::span<const std::uint8_t, kLzmaPropsSize> props, std::span<const std::uint8_t> stream,
                      std::span<std::uint8_t> out, std::size_t* produced, const LzmaProgress& onProgress) {
  *produced = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, props.data(), props.size()) != LZMA_OK) return false;
  const OptionsGuard options{filters[0].options};

  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
  const StreamGuard guard{&strm};

  strm.next_in = stream.data();
  strm.avail_in = stream.size();
  // The output is handed out one report's worth at a time.
  std::size_t given = 0;
  for (;;) {
    if (strm.avail_out == 0) {
      if (given != 0 && onProgress) onProgress(given);
      const std::size_t slice = std::min(kLzmaReportBytes, out.size() - given);
      strm.next_out = out.data() + given;
      strm.avail_out = slice;
      given += slice;
    }
    const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    if ((strm.avail_out == 0 && given == out.size()) || ret == LZMA_STREAM_END) {
      *produced = given - strm.avail_out;
      return true;
    }
    if (ret != LZMA_OK) return false;
  }
}

}  // namespace cardprep
