#include "cardprep/tests/lzma_fixtures.h"

#include <lzma.h>

#include <cstdio>
#include <stdexcept>

#include "protocol/le.h"

namespace cardprep::fixtures {

std::vector<std::uint8_t> MakeLzmaImage(const std::vector<std::uint8_t>& data, bool endMarker,
                                        std::size_t extraHeaderBytes, std::optional<std::uint64_t> declaredSize) {
  lzma_options_lzma lz{};
  if (lzma_lzma_preset(&lz, 1)) throw std::runtime_error("lzma preset");
  lz.dict_size = 1u << 20;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (endMarker) {
    lz.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lz.ext_size_low = UINT32_MAX;
    lz.ext_size_high = UINT32_MAX;
  } else {
    lz.ext_size_low = static_cast<std::uint32_t>(data.size());
    lz.ext_size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(data.size()) >> 32);
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");

  std::vector<std::uint8_t> image(13 + extraHeaderBytes, 0);
  const std::uint32_t props = (lz.pb * 5 + lz.lp) * 9 + lz.lc;
  image[0] = static_cast<std::uint8_t>(props);
  le::Put32(image.data(), 1, lz.dict_size);
  le::Put64(image.data(), 5, declaredSize.value_or(data.size()));
  for (std::size_t i = 0; i < extraHeaderBytes; ++i) image[13 + i] = static_cast<std::uint8_t>(0xA5 + i);

  std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret;
  while ((ret = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
  }
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encode failed");
  image.insert(image.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(strm.total_out));
  return image;
}

std::vector<std::uint8_t> SampleData(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> data;
  data.reserve(size + 64);
  std::uint32_t x = seed;
  char line[64];
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    const int n = std::snprintf(line, sizeof line, "line %u of the sample image, value %u\n",
                                static_cast<unsigned>(data.size()), (x >> 16) & 0xFF);
    data.insert(data.end(), line, line + n);
  }
  data.resize(size);
  return data;
}

}  // namespace cardprep::fixtures
