#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "cardprep/ext4_copy.h"
#include "core/state.h"
#include "platform/platform.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "tests/recording_progress.h"

namespace cardprep {
namespace {

constexpr std::uint32_t kMiB = 1 << 20;

// A device in memory whose transfers can fail with a chosen error.
class MemoryDevice final : public SectorDevice {
 public:
  explicit MemoryDevice(std::size_t bytes, std::uint8_t fill) : m_Bytes(bytes, fill) {}
  bool IsOpen() const override { return open; }
  std::uint64_t Length() const override { return m_Bytes.size(); }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    if (failReadsWith != 0) return Failed(failReadsWith);
    std::memcpy(buffer, m_Bytes.data() + std::size_t(sector) * 512, std::size_t(count) * 512);
    return true;
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    writes.push_back(sector);
    if (failWrites > 0 && std::size_t(sector) >= failFromSector) {
      --failWrites;
      return Failed(failWritesWith);
    }
    std::memcpy(m_Bytes.data() + std::size_t(sector) * 512, buffer, std::size_t(count) * 512);
    return true;
  }
  bool HasWrittenMap() const override { return !map.empty(); }
  bool IsChunkWritten(std::uint32_t chunk) const override { return chunk < map.size() && map[chunk]; }

  std::vector<std::uint8_t>& Bytes() { return m_Bytes; }
  std::uint8_t At(std::uint64_t offset) const { return m_Bytes[offset]; }

  bool open = true;
  std::vector<bool> map;
  std::uint32_t failReadsWith = 0;
  int failWrites = 0;  // how many writes fail
  std::size_t failFromSector = 0;
  std::uint32_t failWritesWith = EIO;
  std::vector<std::int32_t> writes;

 private:
  static bool Failed(std::uint32_t error) {
    platform::SetLastError(error);
    return false;
  }
  std::vector<std::uint8_t> m_Bytes;
};

class Ext4CopyTest : public ::testing::Test {
 protected:
  // 40 MiB and 100 sectors: a short last chunk.
  static constexpr std::size_t kBytes = 40 * kMiB + 100 * 512;
  void SetUp() override {
    auto& bytes = m_Image.Bytes();
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<std::uint8_t>(i >> 12);
    g_ErrorCode = 0;
  }
  bool Copy(bool writtenChunksOnly) {
    const Ext4CopyTarget target{m_Image, m_Card, 123456, m_CardProgress, m_DriveProgress, [this] {
                                  ++m_Reopens;
                                  return m_ReopenWorks;
                                }};
    return CopyExt4ImageToCard(target, writtenChunksOnly);
  }

  MemoryDevice m_Image{kBytes, 0};
  MemoryDevice m_Card{kBytes, 0xAA};
  tavrix::testing::RecordingProgress m_CardProgress, m_DriveProgress;
  int m_Reopens = 0;
  bool m_ReopenWorks = true;
};

TEST_F(Ext4CopyTest, WholeImage) {
  ASSERT_TRUE(Copy(false));
  EXPECT_EQ(m_Card.Bytes(), m_Image.Bytes());
  EXPECT_EQ(m_CardProgress.lines, std::vector<std::string>{"PAR:41MB written\n"});
  EXPECT_EQ(m_DriveProgress.lines, std::vector<std::string>{"PHY:Copy EXT3 to SD\n"});
  // Every 16 MiB of the partition (82020 sectors).
  EXPECT_EQ(m_CardProgress.positions, (std::vector<std::int32_t>{399, 799}));
  EXPECT_EQ(m_DriveProgress.positions.back(), 12000);
  EXPECT_EQ(m_Reopens, 0);
}

TEST_F(Ext4CopyTest, WrittenChunksOnly) {
  m_Image.map.assign(41, false);
  m_Image.map[0] = m_Image.map[7] = m_Image.map[40] = true;
  ASSERT_TRUE(Copy(true));
  EXPECT_EQ(m_CardProgress.lines, std::vector<std::string>{"PAR:3MB written\n"});
  EXPECT_EQ(m_Card.writes, (std::vector<std::int32_t>{0, 7 * 2048, 40 * 2048}));
  for (std::uint32_t chunk = 0; chunk <= 40; ++chunk) {
    const std::uint64_t at = std::uint64_t{chunk} * kMiB + 4096;
    EXPECT_EQ(m_Card.At(at), m_Image.map[chunk] ? m_Image.At(at) : 0xAA) << chunk;
  }
}

TEST_F(Ext4CopyTest, WithoutAMapEveryChunkIsCopied) {
  ASSERT_TRUE(Copy(true));
  EXPECT_EQ(m_Card.Bytes(), m_Image.Bytes());
}

TEST_F(Ext4CopyTest, VanishedDeviceIsRetriedOnceFromTheStart) {
  m_Card.failWrites = 1;
  m_Card.failFromSector = 5 * 2048;
  m_Card.failWritesWith = ENODEV;
  ASSERT_TRUE(Copy(false));
  EXPECT_EQ(m_Reopens, 1);
  EXPECT_EQ(m_Card.Bytes(), m_Image.Bytes());
  const auto errorLine = "PAR:write error " + std::to_string(ENODEV) + " copy 123456 82020 10240/2048\n";
  EXPECT_EQ(m_CardProgress.lines, (std::vector<std::string>{errorLine, "PAR:41MB written\n"}));
  EXPECT_EQ(m_DriveProgress.lines,
            (std::vector<std::string>{"PHY:Copy EXT3 to SD\n", "PHY:Unable to access device - retrying\n"}));
  // The second pass starts at sector 0 again.
  EXPECT_EQ(m_Card.writes[6], 0);
}

TEST_F(Ext4CopyTest, FailuresThatEndTheCopy) {
  struct Case {
    const char* name;
    std::uint32_t error;
    int failingWrites;
    bool reopenWorks;
    int reopens;
  };
  const Case cases[] = {
      {"another error: no retry", EIO, 1, true, 0},
      {"gone twice: no third pass", ENODEV, 2, true, 1},
      {"gone, and the drive does not open again", ENXIO, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    m_Card.failWrites = c.failingWrites;
    m_Card.failWritesWith = c.error;
    m_Card.writes.clear();
    m_Reopens = 0;
    m_ReopenWorks = c.reopenWorks;
    m_DriveProgress.positions.clear();
    EXPECT_FALSE(Copy(false));
    EXPECT_EQ(g_ErrorCode, ERR_EXT4_COPY);
    EXPECT_EQ(m_Reopens, c.reopens);
    EXPECT_EQ(m_Card.writes.size(), std::size_t(c.reopens == 1 && c.reopenWorks ? 2 : 1));
    EXPECT_TRUE(m_DriveProgress.positions.empty() || m_DriveProgress.positions.back() != 12000);
  }
}

TEST_F(Ext4CopyTest, ReadErrorEndsTheCopy) {
  m_Image.failReadsWith = EIO;
  EXPECT_FALSE(Copy(false));
  EXPECT_EQ(g_ErrorCode, ERR_EXT4_COPY);
  EXPECT_EQ(m_CardProgress.lines, std::vector<std::string>{"PAR:read error copy 0/2048\n"});
}

TEST_F(Ext4CopyTest, PassThatCannotStartIsNotRetried) {
  struct Case {
    const char* name;
    std::function<void(MemoryDevice& image, MemoryDevice& card)> setUp;
  };
  const Case cases[] = {
      {"lengths differ", [](MemoryDevice&, MemoryDevice& card) { card.Bytes().resize(card.Bytes().size() - 512); }},
      {"card not open", [](MemoryDevice&, MemoryDevice& card) { card.open = false; }},
      {"image not open", [](MemoryDevice& image, MemoryDevice&) { image.open = false; }},
      {"empty card", [](MemoryDevice& image, MemoryDevice& card) {
         image.Bytes().clear();
         card.Bytes().clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDevice image(kBytes, 0), card(kBytes, 0);
    c.setUp(image, card);
    tavrix::testing::RecordingProgress cardProgress, driveProgress;
    platform::SetLastError(ENODEV);  // a stale error must not cause a retry
    int reopens = 0;
    const Ext4CopyTarget target{image, card, 0, cardProgress, driveProgress, [&] { return ++reopens > 0; }};
    EXPECT_FALSE(CopyExt4ImageToCard(target, false));
    EXPECT_EQ(g_ErrorCode, ERR_EXT4_COPY);
    EXPECT_EQ(reopens, 0);
    EXPECT_TRUE(card.writes.empty());
    EXPECT_TRUE(cardProgress.lines.empty());
  }
}

}  // namespace
}  // namespace cardprep
