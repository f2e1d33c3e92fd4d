#include <gtest/gtest.h>

#include "cardprep/boot_image.h"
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

constexpr std::uint32_t kStart = 4096;  // partition 2 at 2 MiB
constexpr std::uint32_t kSlot = 1000;   // a partition of 3 x 1000 + 2 sectors

std::vector<std::uint8_t> RawImage(std::size_t size) {
  auto data = SampleData(size, 3);
  le::Put32(data.data(), 0, kRawBootSignature);
  return data;
}

class BootImageTest : public fixtures::CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    Mark(kStart, (3 * kSlot + 2) * 512);
  }
  bool Write(const std::string& path) { return Settle(WriteBootImage(m_target, path, kStart, 3 * kSlot + 2)); }

  // Each slot holds `data`, zero padding to the sector's end, and the
  // card's old bytes after that.
  void ExpectSlots(const std::vector<std::uint8_t>& data) {
    const std::size_t padded = (data.size() + 511) / 512 * 512;
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
      SCOPED_TRACE(slot);
      const auto bytes = CardBytes(kStart + slot * kSlot, padded + 512);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin()));
      EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(data.size()),
                              bytes.begin() + static_cast<std::ptrdiff_t>(padded), [](auto b) { return b == 0; }));
      // The sector after the image: the next slot's when the image fills its
      // slot, else untouched.
      const auto after = bytes.begin() + static_cast<std::ptrdiff_t>(padded);
      if (padded == kSlot * 512 && slot < 2) {
        EXPECT_TRUE(std::equal(after, bytes.end(), data.begin()));
      } else {
        EXPECT_TRUE(std::all_of(after, bytes.end(), [](auto b) { return b == 0xAA; }));
      }
    }
  }
  void ExpectNothingWritten() {
    const auto bytes = CardBytes(kStart, (3 * kSlot + 2) * 512);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xAA; }));
  }
};

TEST_F(BootImageTest, RawImageWithSignatureGoesIntoThreeSlots) {
  const auto data = RawImage(1000);
  ASSERT_TRUE(Write(File("boot.bin", data)));
  EXPECT_EQ(m_errorCode, 0);
  ExpectSlots(data);
  // The last sectors of a partition that is not a multiple of three stay.
  const auto tail = CardBytes(kStart + 3 * kSlot, 1024);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](auto b) { return b == 0xAA; }));
  // The copies grow together: the step moves with each chunk written to
  // all three (here the only one), then step 13 begins.
  ASSERT_GE(m_progress.positions.size(), 2u);
  EXPECT_EQ(std::vector<std::int32_t>(m_progress.positions.end() - 2, m_progress.positions.end()),
            (std::vector<std::int32_t>{1000, 13000}));
}

TEST_F(BootImageTest, CompressedImagesDecodeIntoTheSlots) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool endMarker;
    std::size_t extra;
  };
  const Case cases[] = {
      {"end marker", SampleData(300000, 5), kEndMarker, 0},
      {"no end marker", SampleData(1000, 6), kNoEndMarker, 0},
      {"stream at byte 17", SampleData(77777, 7), kNoEndMarker, 4},
      {"exact slot fit", SampleData(kSlot * 512, 8), kEndMarker, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark(kStart, (3 * kSlot + 2) * 512);
    m_progress.SetStep(0, 1);  // each case from the fixture's step again
    m_progress.positions.clear();
    ASSERT_TRUE(Write(File("boot.lzma", MakeLzmaImage(c.data, c.endMarker, c.extra))));
    ExpectSlots(c.data);
    // The first half of the step is kept for the unpacking, which goes on
    // while the copies are written: one chunk here.
    EXPECT_EQ(m_progress.positions, (std::vector<std::int32_t>{kUnpackPositions, 1000, 13000}));
  }
}

TEST_F(BootImageTest, EndMarkerBeforeTheDeclaredSizeWritesTheShorterImage) {
  const auto data = SampleData(3000, 9);
  ASSERT_TRUE(Write(File("boot.lzma", MakeLzmaImage(data, kEndMarker, 0, 5000))));
  ExpectSlots(data);  // 6 sectors, not 10
}

TEST_F(BootImageTest, Refusals) {
  auto beyond32 = MakeLzmaImage(SampleData(100), kEndMarker);
  le::Put64(beyond32.data(), 5, 0x100000200ull);
  // Sizes are printed unsigned: the largest is no -1.
  auto largest = MakeLzmaImage(SampleData(100), kEndMarker);
  le::Put64(largest.data(), 5, ~0ull);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    ErrorCode code;
    std::string line;  // "" for none
  };
  // kSlot sectors a third: a partition 2 of 1.46 MiB; one byte more than
  // the slot takes 2 MiB.
  const auto over = [](const char* kind, const std::string& size, const std::string& bytes, const std::string& fits) {
    return std::string("PHY:Boot image too large: %s ") + kind + " " + size + " MiB (" + bytes +
           " bytes), a third of partition 2 (1.46 MiB, 3002 sectors) holds 0.48 MiB (512000 bytes); " + fits + "\n";
  };
  const std::string twoMiB = "three copies need a partition 2 of at least 2 MiB: Partition2Sectors 4096";
  const Case cases[] = {
      {"raw one byte over", RawImage(kSlot * 512 + 1), ERR_IMAGE_TOO_LARGE, over("is", "0.49", "512001", twoMiB)},
      {"compressed one byte over", MakeLzmaImage(SampleData(kSlot * 512 + 1)), ERR_IMAGE_TOO_LARGE,
       over("unpacks to", "0.49", "512001", twoMiB)},
      {"declared size beyond 32 bits", beyond32, ERR_IMAGE_TOO_LARGE,
       over("unpacks to", "4096.01", "4294967808",
            "three copies need a partition 2 of at least 12289 MiB: Partition2Sectors 25167872")},
      {"declared size 2^64 - 1", largest, ERR_IMAGE_TOO_LARGE,
       over("unpacks to", "17592186044416.00", "18446744073709551615", "no partition 2 holds three copies")},
      {"declared larger than the stream", MakeLzmaImage(SampleData(3000), kNoEndMarker, 0, 5000), ERR_IMAGE_READ,
       "PHY:Boot image %s is cut short: its LZMA stream ends at unpacked byte 3000 of the 5000 it declares\n"},
      {"corrupt stream",
       [] {
         auto f = MakeLzmaImage(SampleData(3000));
         f[13] = 0x55;
         return f;
       }(),
       ERR_IMAGE_READ, "PHY:Boot image %s is damaged: its LZMA data breaks off at unpacked byte 0\n"},
      {"four-byte signature only", {0xED, 0xFE, 0xED, 0xFE}, ERR_IMAGE_READ,
       "PHY:Boot image too short %s: 4 bytes, neither raw nor a whole LZMA header\n"},
      {"12 bytes", std::vector<std::uint8_t>(12, 0x5D), ERR_IMAGE_READ,
       "PHY:Boot image too short %s: 12 bytes, neither raw nor a whole LZMA header\n"},
      {"empty file", {}, ERR_IMAGE_READ, "PHY:Boot image too short %s: 0 bytes, neither raw nor a whole LZMA header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_progress.lines.clear();
    m_errorCode = 0;
    const std::string path = File("boot.img", c.file);
    EXPECT_FALSE(Write(path));
    EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(c.code));
    if (c.line.empty()) {
      EXPECT_TRUE(m_progress.lines.empty()) << m_progress.AllLines();
    } else {
      char expected[512];
      std::snprintf(expected, sizeof expected, c.line.c_str(), path.c_str());
      EXPECT_EQ(m_progress.AllLines(), expected);
    }
    ExpectNothingWritten();
  }
}

TEST_F(BootImageTest, MissingFile) {
  const std::string path = Path("nothing.bin");
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_IMAGE_MISSING);
  EXPECT_EQ(m_progress.AllLines(), "PHY:Boot image missing " + path + "\n");
}

TEST_F(BootImageTest, FileOf2GiBIsRefusedUnread) {
  const std::string path = Path("huge.bin");
  fixtures::MakeSparseFile(path, 0x80000000ull);
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_IMAGE_READ);
  EXPECT_EQ(m_progress.AllLines(), "PHY:Boot image too large to read " + path + " 2147483648\n");
}

TEST_F(BootImageTest, NoOpenDrive) {
  const std::string path = File("boot.bin", RawImage(1000));
  m_drive.Close();
  EXPECT_FALSE(Write(path));
  EXPECT_EQ(m_errorCode, ERR_BOOT_PARTITION);
  EXPECT_EQ(m_progress.AllLines(), "PHY:Partition 2 cannot be selected for the boot image\n");
}

TEST_F(BootImageTest, FailedWriteStopsAtTheFirstSlotThatFails) {
  // A partition that claims more than the card holds: the third slot lies
  // past the card's end.
  const std::uint32_t cardSectors = static_cast<std::uint32_t>(CardMiB() << 11);
  const std::uint32_t start = cardSectors - 2 * kSlot;
  Mark(start, 2 * kSlot * 512);
  const auto data = RawImage(1000);
  EXPECT_FALSE(Settle(WriteBootImage(m_target, File("boot.bin", data), start, 3 * kSlot)));
  EXPECT_EQ(m_errorCode, ERR_WRITE);
  EXPECT_EQ(m_progress.AllLines(), "PHY:Boot error write 2\n");
  EXPECT_EQ(CardBytes(start + kSlot, 1000), data);  // the copies before it stay
}

}  // namespace
}  // namespace cardprep
