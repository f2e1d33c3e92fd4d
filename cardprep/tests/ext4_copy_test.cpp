#include <gtest/gtest.h>

#include "cardprep/card.h"
#include "disk/physical_drive.h"

#include <cerrno>
#include <cstring>

#include "cardprep/ext4_copy.h"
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
  explicit MemoryDevice(std::size_t bytes, std::uint8_t fill) : m_bytes(bytes, fill) {}
  bool IsOpen() const override { return open; }
  std::uint64_t Length() const override { return m_bytes.size(); }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    if (failReadsWith != 0) return Failed(failReadsWith);
    std::memcpy(buffer, m_bytes.data() + std::size_t(sector) * 512, std::size_t(count) * 512);
    return true;
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    writes.push_back(sector);
    if (failWrites > 0 && std::size_t(sector) >= failFromSector) {
      --failWrites;
      return Failed(failWritesWith);
    }
    std::memcpy(m_bytes.data() + std::size_t(sector) * 512, buffer, std::size_t(count) * 512);
    return true;
  }
  bool Flush() override { return true; }
  bool HasWrittenMap() const override { return !map.empty(); }
  bool IsChunkWritten(std::uint32_t chunk) const override { return chunk < map.size() && map[chunk]; }

  std::vector<std::uint8_t>& Bytes() { return m_bytes; }
  std::uint8_t At(std::uint64_t offset) const { return m_bytes[offset]; }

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
  std::vector<std::uint8_t> m_bytes;
};

class Ext4CopyTest : public ::testing::Test {
 protected:
  // 40 MiB and 100 sectors: a short last chunk.
  static constexpr std::size_t kBytes = 40 * kMiB + 100 * 512;
  void SetUp() override {
    auto& bytes = m_image.Bytes();
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<std::uint8_t>(i >> 12);
  }
  bool Copy(bool writtenChunksOnly) {
    const Ext4CopyTarget target{m_image, m_card, 123456, m_cardProgress, m_driveProgress, [this] {
                                  ++m_reopens;
                                  return m_reopenWorks ? Ok() : Fail(ERR_OPEN_DRIVE, "PHY:drive gone\n");
                                }};
    return Settle(CopyExt4ImageToCard(target, writtenChunksOnly));
  }
  // Keeps a failure's code; its line is the test's to look at.
  bool Settle(Status status) {
    m_errorCode = status ? 0 : static_cast<std::int32_t>(status.failure().code);
    return status.ok();
  }

  MemoryDevice m_image{kBytes, 0};
  MemoryDevice m_card{kBytes, 0xAA};
  tavrix::testing::RecordingProgress m_cardProgress, m_driveProgress;
  std::int32_t m_errorCode = 0;
  int m_reopens = 0;
  bool m_reopenWorks = true;
};

TEST_F(Ext4CopyTest, WholeImage) {
  ASSERT_TRUE(Copy(false));
  EXPECT_EQ(m_card.Bytes(), m_image.Bytes());
  EXPECT_EQ(m_cardProgress.lines, std::vector<std::string>{"PAR:41MB written\n"});
  EXPECT_EQ(m_driveProgress.lines, std::vector<std::string>{"PHY:Copying to card: the ext4 image into partition 6\n"});
  // Every 16 MiB of the partition (82020 sectors).
  EXPECT_EQ(m_cardProgress.positions, (std::vector<std::int32_t>{399, 799}));
  EXPECT_EQ(m_driveProgress.positions.back(), 12000);
  EXPECT_EQ(m_reopens, 0);
}

TEST_F(Ext4CopyTest, WrittenChunksOnly) {
  m_image.map.assign(41, false);
  m_image.map[0] = m_image.map[7] = m_image.map[40] = true;
  ASSERT_TRUE(Copy(true));
  EXPECT_EQ(m_cardProgress.lines, std::vector<std::string>{"PAR:3MB written\n"});
  EXPECT_EQ(m_card.writes, (std::vector<std::int32_t>{0, 7 * 2048, 40 * 2048}));
  for (std::uint32_t chunk = 0; chunk <= 40; ++chunk) {
    const std::uint64_t at = std::uint64_t{chunk} * kMiB + 4096;
    EXPECT_EQ(m_card.At(at), m_image.map[chunk] ? m_image.At(at) : 0xAA) << chunk;
  }
}

TEST_F(Ext4CopyTest, WithoutAMapEveryChunkIsCopied) {
  ASSERT_TRUE(Copy(true));
  EXPECT_EQ(m_card.Bytes(), m_image.Bytes());
}

TEST_F(Ext4CopyTest, VanishedDeviceIsRetriedOnceFromTheStart) {
  m_card.failWrites = 1;
  m_card.failFromSector = 5 * 2048;
  m_card.failWritesWith = ENODEV;
  ASSERT_TRUE(Copy(false));
  EXPECT_EQ(m_reopens, 1);
  EXPECT_EQ(m_card.Bytes(), m_image.Bytes());
  const auto errorLine = "PAR:write error " + std::to_string(ENODEV) + " copy 123456 82020 10240/2048\n";
  EXPECT_EQ(m_cardProgress.lines, (std::vector<std::string>{errorLine, "PAR:41MB written\n"}));
  EXPECT_EQ(m_driveProgress.lines, (std::vector<std::string>{"PHY:Copying to card: the ext4 image into partition 6\n",
                                                             "PHY:Unable to access device - retrying\n"}));
  // The second pass starts at sector 0 again.
  EXPECT_EQ(m_card.writes[6], 0);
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
    m_card.failWrites = c.failingWrites;
    m_card.failWritesWith = c.error;
    m_card.writes.clear();
    m_reopens = 0;
    m_reopenWorks = c.reopenWorks;
    m_driveProgress.positions.clear();
    EXPECT_FALSE(Copy(false));
    EXPECT_EQ(m_errorCode, ERR_EXT4_COPY);
    EXPECT_EQ(m_reopens, c.reopens);
    EXPECT_EQ(m_card.writes.size(), std::size_t(c.reopens == 1 && c.reopenWorks ? 2 : 1));
    EXPECT_TRUE(m_driveProgress.positions.empty() || m_driveProgress.positions.back() != 12000);
  }
}

TEST_F(Ext4CopyTest, ReadErrorEndsTheCopy) {
  m_image.failReadsWith = EIO;
  EXPECT_FALSE(Copy(false));
  EXPECT_EQ(m_errorCode, ERR_EXT4_COPY);
  EXPECT_EQ(m_cardProgress.lines, std::vector<std::string>{"PAR:read error copy 0/2048\n"});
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
      {"empty card",
       [](MemoryDevice& image, MemoryDevice& card) {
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
    const Ext4CopyTarget target{image, card, 0, cardProgress, driveProgress, [&] {
                                  ++reopens;
                                  return Ok();
                                }};
    EXPECT_FALSE(Settle(CopyExt4ImageToCard(target, false)));
    EXPECT_EQ(m_errorCode, ERR_EXT4_COPY);
    EXPECT_EQ(reopens, 0);
    EXPECT_TRUE(card.writes.empty());
    EXPECT_TRUE(cardProgress.lines.empty());
  }
}

}  // namespace
}  // namespace cardprep
