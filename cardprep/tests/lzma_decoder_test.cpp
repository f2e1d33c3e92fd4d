// The decoding rule, run against whichever backend this test binary links.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cardprep/lzma_decoder.h"
#include "cardprep/tests/lzma_fixtures.h"

namespace cardprep {
namespace {

using fixtures::kEndMarker;
using fixtures::kNoEndMarker;
using fixtures::MakeLzmaImage;
using fixtures::SampleData;

struct Decoded {
  bool ok;
  std::vector<std::uint8_t> data;
};

// Decodes into a buffer of exactly `outSize` bytes (its own allocation, so
// that ASan sees any write past it).
Decoded Decode(const std::vector<std::uint8_t>& file, std::size_t outSize) {
  std::vector<std::uint8_t> exactFile(file);
  std::vector<std::uint8_t> out(outSize, 0xEE);
  std::size_t produced = 12345;
  const bool ok = DecodeLzmaImage(exactFile, out, &produced);
  out.resize(ok ? produced : 0);
  return {ok, out};
}

TEST(LzmaDecoder, WholeStreamIntoExactBuffer) {
  const auto data = SampleData(200000);
  for (const bool endMarker : {true, false}) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{4}}) {
      SCOPED_TRACE(::testing::Message() << "endMarker " << endMarker << " extra " << extra);
      const auto file = MakeLzmaImage(data, endMarker, extra);
      const auto decoded = Decode(file, data.size());
      ASSERT_TRUE(decoded.ok);
      EXPECT_EQ(decoded.data, data);
    }
  }
}

TEST(LzmaDecoder, EndMarkerBeforeTheBufferIsFullGivesTheShorterOutput) {
  const auto data = SampleData(5000);
  const auto file = MakeLzmaImage(data, kEndMarker, 0, 9000);
  const auto decoded = Decode(file, 9000);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.data, data);
}

TEST(LzmaDecoder, InputEndingBeforeTheBufferIsFullFails) {
  const auto data = SampleData(5000);
  // No end marker and a larger declared size: the stream runs dry.
  EXPECT_FALSE(Decode(MakeLzmaImage(data, kNoEndMarker), 9000).ok);
  // A stream cut in the middle.
  auto cut = MakeLzmaImage(data, kEndMarker);
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(Decode(cut, data.size()).ok);
}

TEST(LzmaDecoder, OutputFullBeforeTheStreamEndsSucceeds) {
  const auto data = SampleData(50000);
  const auto file = MakeLzmaImage(data);
  const auto decoded = Decode(file, 1000);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.data, std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
}

TEST(LzmaDecoder, BadInputFails) {
  const auto data = SampleData(3000);
  const auto good = MakeLzmaImage(data);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  std::vector<Case> cases;
  auto badProps = good;
  badProps[0] = 225;
  cases.push_back({"properties byte 225", badProps});
  auto badFirstByte = good;
  badFirstByte[13] = 0x80;  // the range coder's first byte is always 0
  cases.push_back({"corrupt stream start", badFirstByte});
  cases.push_back({"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 13)});
  cases.push_back({"shorter than the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 12)});
  cases.push_back({"empty file", {}});
  // A stream that would decode at 17 in a file that ends at 16 bytes.
  cases.push_back({"16 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 16)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.file, data.size()).ok);
  }
}

TEST(LzmaDecoder, StreamAtByte17IsFoundAfterTheFirstAttemptFails) {
  const auto data = SampleData(70000, 7);
  const auto file = MakeLzmaImage(data, kNoEndMarker, 4);
  ASSERT_NE(file[13], 0);  // the first attempt must fail on this file
  const auto decoded = Decode(file, data.size());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.data, data);
}

TEST(LzmaDecoder, EmptyOutputIsFullFromTheStart) {
  const auto file = MakeLzmaImage({}, kEndMarker);
  const auto decoded = Decode(file, 0);
  EXPECT_TRUE(decoded.ok);
  EXPECT_TRUE(decoded.data.empty());
  // An empty stream with an end marker into a non-empty buffer: zero bytes.
  const auto shorter = Decode(file, 100);
  EXPECT_TRUE(shorter.ok);
  EXPECT_TRUE(shorter.data.empty());
}

// Large images are unpacked in slices so that the caller can show how far
// it got; the slices must join without a seam, and the rule stays the same.
TEST(LzmaDecoder, LargeOutputIsReportedSliceBySliceAndJoinsWithoutASeam) {
  std::vector<std::uint8_t> data(3 * kLzmaReportBytes + 1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) % 251);
  struct Case {
    const char* name;
    bool endMarker;
    std::size_t outSize;
    bool ok;
    std::size_t produced;
    std::vector<std::size_t> reports;
  };
  const std::size_t slice = kLzmaReportBytes;
  const Case cases[] = {
      {"exact buffer", kNoEndMarker, data.size(), true, data.size(), {slice, 2 * slice, 3 * slice}},
      {"end marker before a larger buffer is full",
       kEndMarker,
       5 * slice,
       true,
       data.size(),
       {slice, 2 * slice, 3 * slice}},
      {"buffer full at a slice's end", kNoEndMarker, 2 * slice, true, 2 * slice, {slice}},
      {"stream runs dry in a later slice", kNoEndMarker, 5 * slice, false, 0, {slice, 2 * slice, 3 * slice}},
  };
  for (const bool cut : {false, true}) {
    auto file = MakeLzmaImage(data, kNoEndMarker);
    const auto marked = MakeLzmaImage(data, kEndMarker);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (cut ? ", stream cut after two slices" : ""));
      std::vector<std::uint8_t> input = c.endMarker ? marked : file;
      bool ok = c.ok;
      std::vector<std::size_t> expectedReports = c.reports;
      if (cut) {
        // The compressed bytes run out somewhere in the third slice.
        input.resize(input.size() * 5 / 6);
        if (c.outSize > 2 * slice) {
          ok = false;
          expectedReports = {slice, 2 * slice};
        }
      }
      std::vector<std::uint8_t> out(c.outSize, 0xEE);
      std::size_t produced = 12345;
      std::vector<std::size_t> reports;
      const bool decoded =
          DecodeLzmaImage(input, out, &produced, [&reports](std::size_t done) { reports.push_back(done); });
      ASSERT_EQ(decoded, ok);
      if (!ok) continue;
      EXPECT_EQ(reports, expectedReports);
      ASSERT_EQ(produced, c.produced);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced), data.begin()));
    }
  }
}

TEST(LzmaDecoder, DeclaredSizeNeedsNineBytes) {
  std::vector<std::uint8_t> header = {0x5D, 0, 0, 0x10, 0, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(LzmaDeclaredSize(header), 0x12345678u);
  EXPECT_EQ(LzmaDeclaredSize(std::span(header).first(9)), 0x12345678u);
  EXPECT_EQ(LzmaDeclaredSize(std::span(header).first(8)), std::nullopt);
  EXPECT_EQ(LzmaDeclaredSize({}), std::nullopt);
}

}  // namespace
}  // namespace cardprep
