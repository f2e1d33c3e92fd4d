#include <gtest/gtest.h>

#include <array>

#include "cardprep/partition_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "disk/physical_drive.h"
#include "protocol/format_steps.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

using fixtures::kEndMarker;
using fixtures::kNoEndMarker;
using fixtures::MakeLzmaImage;
using fixtures::SampleData;

constexpr std::uint32_t kMiB = 1 << 20;
constexpr std::uint32_t kTargetSectors = 4 * 2048;  // 4 MiB each
constexpr std::uint32_t kStarts[3] = {2048, 2048 + kTargetSectors, 2048 + 2 * kTargetSectors};

class PartitionImageTest : public fixtures::CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    MarkTargets();
  }
  void MarkTargets() { Mark(kStarts[0], 3 * kTargetSectors * 512); }
  bool Write(const std::string& path) { return Settle(WritePartitionImage(m_target, path, kTargetSectors, kStarts)); }
  // Target t holds `data`, zeros up to `paddedTo` bytes, then old bytes.
  void ExpectTarget(int t, const std::vector<std::uint8_t>& data, std::size_t paddedTo) {
    SCOPED_TRACE(t);
    const auto bytes = CardBytes(kStarts[t], kTargetSectors * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin()));
    const auto pad = bytes.begin() + static_cast<std::ptrdiff_t>(data.size());
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(paddedTo);
    EXPECT_TRUE(std::all_of(pad, end, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(end, bytes.end(), [](auto b) { return b == 0xAA; }));
  }
  void ExpectUntouched(int t) { ExpectTarget(t, {}, 0); }
};

TEST_F(PartitionImageTest, RawImagePaddingAndChunks) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t paddedTo;  // data plus the zeros of the last chunk
  };
  const Case cases[] = {
      {"1 MiB + 1000 bytes: a chunk of 2048 and one of 2 sectors", kMiB + 1000, kMiB + 1024},
      {"multiple of 512: one extra zero sector", 5120, 5120 + 512},
      {"whole MiB: no short chunk", 2 * kMiB, 2 * kMiB},
      {"one byte", 1, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkTargets();
    const auto data = SampleData(c.size, 11);
    ASSERT_TRUE(Write(File("root.img", data)));
    for (int t = 0; t < 3; ++t) ExpectTarget(t, data, c.paddedTo);
  }
}

TEST_F(PartitionImageTest, EmptyImageWritesNothing) {
  ASSERT_TRUE(Write(File("root.img", {})));
  for (int t = 0; t < 3; ++t) ExpectUntouched(t);
  EXPECT_EQ(m_progress.positions.back(), 14000);
}

TEST_F(PartitionImageTest, RawImageOfWholeChunksAndAShortOneContinuesWhereTheChunksEnd) {
  const auto data = SampleData(2 * kMiB + kMiB / 2 + 100, 12);
  ASSERT_TRUE(Write(File("root.img", data)));
  for (int t = 0; t < 3; ++t) ExpectTarget(t, data, 2 * kMiB + kMiB / 2 + 512);
}

TEST_F(PartitionImageTest, CompressedImageIsOnePieceWithProgressOverItsData) {
  // Bytes after the stream: decoding stops when the output is full, and
  // they are never written.
  const auto data = SampleData(kMiB + kMiB / 2, 19);
  auto file = MakeLzmaImage(data, kNoEndMarker);
  file.resize(file.size() + kMiB, 0x77);
  ASSERT_GT(file.size(), kMiB);
  m_progress.positions.clear();
  ASSERT_TRUE(Write(File("root.rfc", file)));
  for (int t = 0; t < 3; ++t) ExpectTarget(t, data, data.size() + 512);
  // The first half of the step kept for the unpacking, then a chunk of
  // 1 MiB and the short last one, unpacked as they are written.
  EXPECT_EQ(m_progress.positions, (std::vector<std::int32_t>{kUnpackPositions, 833, 1000, 14000}));
}

TEST_F(PartitionImageTest, RawProgressRunsOverTheFile) {
  const auto data = SampleData(2 * kMiB, 13);
  m_progress.positions.clear();
  ASSERT_TRUE(Write(File("root.img", data)));
  EXPECT_EQ(m_progress.positions, (std::vector<std::int32_t>{500, 1000, 14000}));
}

TEST_F(PartitionImageTest, EqualStartsWriteOneTarget) {
  const auto data = SampleData(5000, 14);
  ASSERT_TRUE(Settle(WritePartitionImage(m_target, File("extra.img", data), kTargetSectors, std::array{kStarts[1]})));
  ExpectUntouched(0);
  ExpectTarget(1, data, 5120);
  ExpectUntouched(2);
}

TEST_F(PartitionImageTest, Refusals) {
  auto beyond32 = MakeLzmaImage(SampleData(100));
  le::Put64(beyond32.data(), 5, 0x100000000ull);
  auto corrupt = MakeLzmaImage(SampleData(3000));
  corrupt[13] = 0x55;
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::uint8_t> bytes;
    ErrorCode code;
    std::string line;  // %s is the path
  };
  const Case cases[] = {
      {"raw data longer than the target", "big.img", SampleData(4 * kMiB + 1), ERR_WRITE,
       "PHY:RootFS image larger than its partition %s 4194816 4194304\n"},
      {"unpacked data longer than the target", "big.rfc", MakeLzmaImage(SampleData(4 * kMiB + 1)), ERR_WRITE,
       "PHY:RootFS image larger than its partition %s 4194816 4194304\n"},
      {"declared larger than the stream", "cut.rfc", MakeLzmaImage(SampleData(3000), kNoEndMarker, 0, 5000),
       ERR_IMAGE_READ,
       "PHY:RootFS image %s is cut short: its LZMA stream ends at unpacked byte 3000 of the 5000 it declares\n"},
      {"corrupt stream", "corrupt.rfc", corrupt, ERR_IMAGE_READ,
       "PHY:RootFS image %s is damaged: its LZMA data breaks off at unpacked byte 0\n"},
      {"container of 12 bytes", "short.rfc", std::vector<std::uint8_t>(12, 0x5D), ERR_IMAGE_READ,
       "PHY:RootFS image too short %s\n"},
      {"declared size beyond 32 bits", "huge.rfc", beyond32, ERR_IMAGE_READ,
       "PHY:RootFS image too large to read %s 4294967296\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_progress.lines.clear();
    m_errorCode = 0;
    const std::string path = File(c.file, c.bytes);
    EXPECT_FALSE(Write(path));
    EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(c.code));
    char expected[512] = "";
    if (!c.line.empty()) std::snprintf(expected, sizeof expected, c.line.c_str(), path.c_str());
    EXPECT_EQ(m_progress.AllLines(), expected);
    for (int t = 0; t < 3; ++t) ExpectUntouched(t);
  }
}

TEST_F(PartitionImageTest, DataUpToTheTargetsEndIsWritten) {
  const auto data = SampleData(4 * kMiB, 15);
  ASSERT_TRUE(Write(File("root.img", data)));
  for (int t = 0; t < 3; ++t) ExpectTarget(t, data, 4 * kMiB);
}

TEST_F(PartitionImageTest, PaddingPastTheTargetsEndIsRefusedBeforeWriting) {
  // A target of 8000 sectors: its last chunk has 1856 sectors.  Data that
  // fills them needs one more, zero sector; one byte less does not.
  constexpr std::uint32_t kOdd = 8000;
  const auto fits = SampleData(kOdd * 512 - 1, 17);
  ASSERT_TRUE(Settle(WritePartitionImage(m_target, File("fits.img", fits), kOdd, std::array{kStarts[0]})));
  EXPECT_EQ(CardBytes(kStarts[0], kOdd * 512 - 1), fits);

  MarkTargets();
  const std::string path = File("over.img", SampleData(kOdd * 512, 18));
  EXPECT_FALSE(Settle(WritePartitionImage(m_target, path, kOdd, std::array{kStarts[0]})));
  EXPECT_EQ(m_errorCode, ERR_WRITE);
  EXPECT_EQ(m_progress.AllLines(), "PHY:RootFS image larger than its partition " + path + " 4096512 4096000\n");
  ExpectUntouched(0);
}

TEST_F(PartitionImageTest, MissingImage) {
  const std::string path = Path("none.img");
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_IMAGE_MISSING);
  EXPECT_EQ(m_progress.AllLines(), "PHY:RootFS image missing " + path + "\n");
}

TEST_F(PartitionImageTest, FileOf2GiBIsRefusedUnread) {
  const std::string path = Path("huge.img");
  fixtures::MakeSparseFile(path, 0x80000000ull);
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_IMAGE_READ);
  EXPECT_EQ(m_progress.AllLines(), "PHY:RootFS image too large to read " + path + " 2147483648\n");
}

TEST_F(PartitionImageTest, NoOpenDrive) {
  const std::string path = File("root.img", SampleData(100));
  m_drive.Close();
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_NO_PARTITION);
  // The failure says which target could not be had.
  EXPECT_EQ(m_progress.AllLines(), "PHY:Partition 3 cannot be selected for the image " + path + "\n");
}

TEST_F(PartitionImageTest, WriteFailureLogsTheChunkAndEndsWithStep14) {
  // The third target claims sectors past the card's end.
  const std::uint32_t cardSectors = static_cast<std::uint32_t>(CardMiB() << 11);
  const std::uint32_t third = cardSectors - 2048;
  const auto data = SampleData(2 * kMiB, 16);
  m_progress.positions.clear();
  EXPECT_FALSE(Settle(WritePartitionImage(m_target, File("root.img", data), kTargetSectors, std::array{kStarts[0], kStarts[1], third})));
  EXPECT_EQ(m_errorCode, ERR_WRITE);
  EXPECT_EQ(m_progress.AllLines(), "PHY:Boot error write 2048 2048\n");
  // The first chunk reached every target, the second only the first two.
  EXPECT_EQ(CardBytes(third, kMiB), std::vector<std::uint8_t>(data.begin(), data.begin() + kMiB));
  EXPECT_EQ(CardBytes(kStarts[1], 2 * kMiB), data);
  EXPECT_EQ(m_progress.positions.back(), 14000);
}

}  // namespace
}  // namespace cardprep
