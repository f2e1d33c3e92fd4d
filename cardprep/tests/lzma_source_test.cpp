// The container source, run against whichever backend this test binary
// links: the image comes out the same whatever slices it is asked for and
// however the file's input slices fall, and the decoding rule holds at every
// boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cardprep/file_sources.h"
#include "cardprep/lzma_decoder.h"
#include "cardprep/tests/lzma_fixtures.h"

namespace cardprep {
namespace {

using fixtures::kEndMarker;
using fixtures::kNoEndMarker;
using fixtures::MakeLzmaImage;
using fixtures::SampleData;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that hardly compress: their stream spans several input slices.
std::vector<std::uint8_t> NoiseData(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return data;
}

class LzmaSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("tavrix-lzma-source-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Write(const std::vector<std::uint8_t>& bytes) {
    const std::string path = (m_dir / ("image" + std::to_string(m_files++) + ".rfc")).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return path;
  }
  // Everything the source gives, asked `slice` bytes at a time, retrying as
  // a writer does; false when it fails on every way of reading.
  bool ReadAll(const std::string& path, std::uint64_t declared, std::size_t slice, std::vector<std::uint8_t>* out,
               std::string* why) {
    std::string openWhy;
    const auto source = OpenLzmaContainer(path, declared, &openWhy);
    if (!source) {
      *why = openWhy;
      return false;
    }
    for (;;) {
      out->clear();
      std::vector<std::uint8_t> buffer(slice);
      bool failed = false;
      for (;;) {
        std::size_t got = 0;
        if (!source->Read(buffer, &got)) {
          failed = true;
          break;
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < slice) break;
      }
      if (!failed) return source->Produced() == out->size();
      if (!source->Retry()) {
        *why = source->Failure();
        return false;
      }
    }
  }

  std::filesystem::path m_dir;
  int m_files = 0;
};

TEST_F(LzmaSourceTest, TheImageComesOutWholeWhateverTheSlices) {
  const auto noise = NoiseData(3 * kMiB + 777);
  const auto text = SampleData(5 * kMiB + 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool endMarker;
    std::size_t extraHeaderBytes;
  };
  const Case cases[] = {
      {"noise: its stream crosses input slices", noise, kNoEndMarker, 0},
      {"noise with an end marker", noise, kEndMarker, 0},
      {"text: output slices cross report slices", text, kEndMarker, 0},
      {"stream at byte 17", noise, kNoEndMarker, 4},
  };
  for (const Case& c : cases) {
    const std::string path = Write(MakeLzmaImage(c.data, c.endMarker, c.extraHeaderBytes));
    for (const std::size_t slice : {std::size_t{1} << 9, std::size_t{4095}, kMiB, 3 * kMiB + 7}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", slices of " << slice);
      if (slice < 4096 && c.data.size() > 4 * kMiB) continue;  // slow and nothing new
      std::vector<std::uint8_t> out;
      std::string why;
      ASSERT_TRUE(ReadAll(path, c.data.size(), slice, &out, &why)) << why;
      EXPECT_TRUE(out == c.data);
    }
  }
}

TEST_F(LzmaSourceTest, TheDecodingRuleHoldsAtEveryBoundary) {
  const auto noise = NoiseData(3 * kMiB + 777);
  auto cut = MakeLzmaImage(noise, kEndMarker);
  cut.resize(cut.size() - kMiB - 100);  // the input runs dry in a later slice
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t declared;
    bool ok;
    std::size_t produced;
    std::string why;
  };
  const Case cases[] = {
      {"declared smaller than the stream: stops when full", MakeLzmaImage(noise, kNoEndMarker), 2 * kMiB + 5, true,
       2 * kMiB + 5, ""},
      {"end marker before the declared size: the shorter image", MakeLzmaImage(noise, kEndMarker), 5 * kMiB, true,
       noise.size(), ""},
      {"no end marker and more declared: runs dry", MakeLzmaImage(noise, kNoEndMarker), noise.size() + 1, false, 0,
       "is cut short: its LZMA stream ends at unpacked byte " + std::to_string(noise.size()) + " of the " +
           std::to_string(noise.size() + 1) + " it declares"},
      {"nothing declared: empty", MakeLzmaImage(noise, kNoEndMarker), 0, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    std::string why;
    ASSERT_EQ(ReadAll(Write(c.file), c.declared, kMiB, &out, &why), c.ok) << why;
    if (c.ok) {
      ASSERT_EQ(out.size(), c.produced);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), noise.begin()));
    } else {
      EXPECT_EQ(why, c.why);
    }
  }
  // Cut short in a later input slice: it fails, naming how far it got.
  std::vector<std::uint8_t> out;
  std::string why;
  EXPECT_FALSE(ReadAll(Write(cut), noise.size(), kMiB, &out, &why));
  EXPECT_EQ(why.rfind("is cut short: its LZMA stream ends at unpacked byte ", 0), 0u) << why;
  EXPECT_GT(std::stoull(why.substr(why.find("byte ") + 5)), kMiB);
  // Too short for a header: no source at all.
  EXPECT_FALSE(ReadAll(Write(std::vector<std::uint8_t>(12, 0x5D)), 100, kMiB, &out, &why));
  EXPECT_EQ(why, "is too short for an LZMA container (12 bytes)");
}

}  // namespace
}  // namespace cardprep
