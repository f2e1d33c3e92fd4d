// Reading back what the full format wrote, on a card that lies about its
// writes: every write the format makes to the card goes through a device put
// in front of the card's partitions, which drops a chosen write or changes a
// byte of it and reports success either way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "cardprep/boot_image.h"
#include "cardprep/card_device.h"
#include "cardprep/format_card.h"
#include "cardprep/partition_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "cardprep/written_regions.h"
#include "disk/physical_drive.h"
#include "protocol/error_codes.h"
#include "protocol/format_steps.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

using fixtures::SampleData;

enum class Lie { None, DropWrite, FlipByte };

// What the card does with the format's writes, shared by every partition
// device the format opens.
struct CardLies {
  Lie lie = Lie::None;
  int lieAtWrite = 0;  // 0-based, counted over all partitions
  std::size_t flipOffset = 0;
  int writes = 0;
  int liesTold = 0;
  int reads = 0;
};

class LyingDevice final : public SectorDevice {
 public:
  LyingDevice(std::unique_ptr<SectorDevice> card, CardLies& lies) : m_card(std::move(card)), m_lies(lies) {}
  bool IsOpen() const override { return m_card->IsOpen(); }
  std::uint64_t Length() const override { return m_card->Length(); }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    ++m_lies.reads;
    return m_card->Read(sector, count, buffer);
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    if (m_lies.lie == Lie::None || m_lies.writes++ != m_lies.lieAtWrite) return m_card->Write(sector, count, buffer);
    ++m_lies.liesTold;
    if (m_lies.lie == Lie::DropWrite) return true;
    std::vector<std::uint8_t> changed(static_cast<const std::uint8_t*>(buffer),
                                      static_cast<const std::uint8_t*>(buffer) + std::size_t{count} * 512);
    changed.at(m_lies.flipOffset) ^= 0xFF;
    return m_card->Write(sector, count, changed.data());
  }
  bool Flush() override { return m_card->Flush(); }
  bool HasWrittenMap() const override { return m_card->HasWrittenMap(); }
  bool IsChunkWritten(std::uint32_t chunk) const override { return m_card->IsChunkWritten(chunk); }

 private:
  std::unique_ptr<SectorDevice> m_card;
  CardLies& m_lies;
};

class LyingCardTest : public fixtures::CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    g_CardDeviceFilter = [this](std::unique_ptr<SectorDevice> card) {
      return std::make_unique<LyingDevice>(std::move(card), m_lies);
    };
  }
  void TearDown() override {
    g_CardDeviceFilter = nullptr;
    CardTest::TearDown();
  }
  std::string LastLine() const { return m_progress.lines.empty() ? "" : m_progress.lines.back(); }

  CardLies m_lies;
};

constexpr std::uint32_t kTargetSectors = 4 * 2048;
constexpr std::uint32_t kRoots[3] = {2048, 2048 + kTargetSectors, 2048 + 2 * kTargetSectors};
constexpr std::uint32_t kBootStart = 30000, kBootSlot = 1000;
constexpr std::uint32_t kExtraStart = 40000;

std::vector<std::uint8_t> RawBoot(std::size_t size) {
  auto data = SampleData(size, 7);
  le::Put32(data.data(), 0, kRawBootSignature);
  return data;
}

// Each writer's pieces are read back; a lie is named by its partition and
// the first sector that differs (the image read or unpacked again to find
// it), and only with a record of the writes is anything read back.
TEST_F(LyingCardTest, EachImageIsReadBackAndALieNamesItsSector) {
  const std::string raw = File("root.img", SampleData(2 * (1 << 20) + 1000, 3));
  const std::string packed = File("root.rfc", fixtures::MakeLzmaImage(SampleData(3 * (1 << 20) + 77, 4)));
  const std::string boot = File("boot.bin", RawBoot(5000));
  using Writer = std::function<bool(WrittenRegions*)>;
  const Writer writeRoot = [&](WrittenRegions* w) {
    return Settle(WritePartitionImage(m_target, raw, kTargetSectors, kRoots, w));
  };
  const Writer writePacked = [&](WrittenRegions* w) {
    return Settle(WritePartitionImage(m_target, packed, kTargetSectors, kRoots, w));
  };
  const Writer writeExtra = [&](WrittenRegions* w) {
    return Settle(WritePartitionImage(m_target, raw, kTargetSectors, std::array{kExtraStart}, w));
  };
  const Writer writeBoot = [&](WrittenRegions* w) {
    return Settle(WriteBootImage(m_target, boot, kBootStart, 3 * kBootSlot, w));
  };
  struct Case {
    const char* name;
    const Writer* write;
    Lie lie;
    int lieAtWrite;
    std::size_t flipOffset;
    const char* line;  // the read-back's last line when it fails
  };
  const Case cases[] = {
      {"honest root copies", &writeRoot, Lie::None, 0, 0, nullptr},
      {"honest boot copies", &writeBoot, Lie::None, 0, 0, nullptr},
      // Chunk 1 goes to copies 1, 2, 3 as writes 3, 4, 5.
      {"root copy 2 loses chunk 1", &writeRoot, Lie::DropWrite, 4, 0,
       "PHY:Verify failed: partition 4 (root image copy 2): sector 2048 (card sector 12288) does not hold what was "
       "written\n"},
      {"root copy 3 has a byte of its last chunk changed", &writeRoot, Lie::FlipByte, 8, 700,
       "PHY:Verify failed: partition 5 (root image copy 3): sector 4097 (card sector 22529) does not hold what was "
       "written\n"},
      {"a packed root image, unpacked again to find the sector", &writePacked, Lie::FlipByte, 4, 3 * 512 + 5,
       "PHY:Verify failed: partition 4 (root image copy 2): sector 2051 (card sector 12291) does not hold what was "
       "written\n"},
      {"the extra image", &writeExtra, Lie::FlipByte, 0, 512 * 100,
       "PHY:Verify failed: partition 7 (extra image): sector 100 (card sector 40100) does not hold what was "
       "written\n"},
      {"boot copy 3 lost", &writeBoot, Lie::DropWrite, 2, 0,
       "PHY:Verify failed: partition 2 (boot image): sector 2000 (card sector 32000) does not hold what was "
       "written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark(0, 48192 * 512);
    m_progress.lines.clear();
    m_errorCode = 0;
    m_lies = CardLies{c.lie, c.lieAtWrite, c.flipOffset};
    WrittenRegions written;
    ASSERT_TRUE((*c.write)(&written)) << m_progress.AllLines();
    EXPECT_EQ(m_lies.liesTold, c.lie == Lie::None ? 0 : 1);
    EXPECT_EQ(m_lies.reads, 0);
    const bool same = Settle(written.Verify(m_target));
    EXPECT_GT(m_lies.reads, 0);
    if (c.line == nullptr) {
      EXPECT_TRUE(same) << m_progress.AllLines();
    } else {
      EXPECT_FALSE(same);
      EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(ERR_WRITE));
      EXPECT_EQ(LastLine(), c.line);
    }

    // Without a record nothing is read back.
    Mark(0, 48192 * 512);
    m_lies = CardLies{c.lie, c.lieAtWrite, c.flipOffset};
    ASSERT_TRUE((*c.write)(nullptr));
    EXPECT_EQ(m_lies.reads, 0);
  }
}

class LyingFullFormatTest : public LyingCardTest {
 protected:
  std::uint64_t CardMiB() const override { return 1024; }
};

// The full format over the lying card: after the three writes that spoil the
// old boot copies' first sectors, the first write is chunk 0 of the ext4 data
// partition, whose first two sectors are zeros anyway; with the
// read-back the format fails in its last step, without it nothing is read and
// the format reports success.
TEST_F(LyingFullFormatTest, TheFormatFailsInItsVerifyStep) {
  FormatRequest request;
  request.partition1Sectors = 65536;
  request.partition2Sectors = 8192;
  request.writtenChunksOnly = 1;
  request.ext4ImagePath = Path("ext4.img");
  request.bootImagePath = File("boot.bin", RawBoot(3000));
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    request.verify = verify;
    m_lies = CardLies{Lie::DropWrite, 3, 0};
    m_progress.lines.clear();
    m_progress.steps.clear();
    m_errorCode = 0;
    ASSERT_TRUE(m_drive.Open(0));
    const bool formatted = Settle(FullFormat(m_target, request));
    EXPECT_EQ(m_lies.liesTold, 1);
    ASSERT_FALSE(m_progress.steps.empty());
    EXPECT_EQ(m_progress.steps.back(), FormatStepCount(verify));
    if (verify) {
      EXPECT_FALSE(formatted);
      EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(ERR_WRITE));
      EXPECT_GT(m_lies.reads, 0);
      const std::string line = "PHY:Verify failed: partition 6 (ext4 data partition): sector 2 (card sector " +
                               std::to_string(m_drive.m_Info.Offset[6] / 512 + 2) +
                               ") does not hold what was written\n";
      EXPECT_TRUE(m_progress.Logged(line)) << m_progress.AllLines();
      EXPECT_NE(std::find(m_progress.steps.begin(), m_progress.steps.end(), StepNumber(FormatStep::Verify)),
                m_progress.steps.end());
    } else {
      EXPECT_TRUE(formatted) << m_progress.AllLines();
      EXPECT_EQ(m_lies.reads, 0);
    }
  }
}

// The boot copies' first sectors are the format's last writes, made after
// everything else was read back; they are read back on their own, and a lost
// one fails the format naming its sector.
TEST_F(LyingFullFormatTest, TheBootCopiesFirstSectorsAreWrittenLastAndReadBack) {
  FormatRequest request;
  request.partition1Sectors = 65536;
  request.partition2Sectors = 8192;
  request.writtenChunksOnly = 1;
  request.verify = true;
  request.ext4ImagePath = Path("ext4.img");
  request.bootImagePath = File("boot.bin", RawBoot(3000));
  // Counting the writes: a lie that is never told.
  m_lies = CardLies{Lie::DropWrite, 1 << 30, 0};
  ASSERT_TRUE(Settle(FullFormat(m_target, request))) << m_progress.AllLines();
  const int writes = m_lies.writes;
  const std::uint64_t boot = m_drive.m_Info.Offset[2] / 512;
  const std::uint64_t slot = m_drive.m_Info.Length[2] / 512 / 3;
  const std::vector<std::uint8_t> image = RawBoot(3000);
  for (std::uint64_t copy = 0; copy < 3; ++copy) {
    EXPECT_EQ(CardBytes(boot + copy * slot, 512), std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
  }

  // The second of the last three writes is copy 2's first sector.
  m_lies = CardLies{Lie::DropWrite, writes - 2, 0};
  m_progress.lines.clear();
  m_errorCode = 0;
  ASSERT_TRUE(m_drive.Open(0));
  EXPECT_FALSE(Settle(FullFormat(m_target, request)));
  EXPECT_EQ(m_lies.liesTold, 1);
  EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(ERR_WRITE));
  const std::string line = "PHY:Verify failed: partition 2 (boot image): sector " + std::to_string(slot) +
                           " (card sector " + std::to_string(boot + slot) + ") does not hold what was written\n";
  EXPECT_TRUE(m_progress.Logged(line)) << m_progress.AllLines();
  EXPECT_EQ(m_progress.AllLines().find("PHY:Verify failed: partition 6"), std::string::npos) << m_progress.AllLines();
}

}  // namespace
}  // namespace cardprep
