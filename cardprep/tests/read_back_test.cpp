// The read-back of recorded pieces, which reads and hashes on two threads:
// whatever the threads' timing, the failure reported is the first one in
// region order (a changed sector, or a piece the card cannot read), progress
// rises in order, and the piece digest tells the faults a card makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cardprep/card_device.h"
#include "cardprep/ext4_copy.h"
#include "cardprep/read_back_pieces.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "cardprep/written_regions.h"
#include "protocol/error_codes.h"

namespace cardprep {
namespace {

// A card that cannot read one sector of one partition (the n-th partition
// the read-back opens: it opens each region's once, in region order).
struct BadSector {
  int device = -1;
  std::uint64_t sector = 0;
};

class UnreadableSectorDevice final : public SectorDevice {
 public:
  UnreadableSectorDevice(std::unique_ptr<SectorDevice> card, std::optional<std::uint64_t> bad)
      : m_card(std::move(card)), m_bad(bad) {}
  bool IsOpen() const override { return m_card->IsOpen(); }
  std::uint64_t Length() const override { return m_card->Length(); }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    const auto first = static_cast<std::uint64_t>(sector);
    if (m_bad && *m_bad >= first && *m_bad < first + count) return false;
    return m_card->Read(sector, count, buffer);
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    return m_card->Write(sector, count, buffer);
  }
  bool Flush() override { return m_card->Flush(); }

 private:
  std::unique_ptr<SectorDevice> m_card;
  std::optional<std::uint64_t> m_bad;
};

// Two regions of 20 MiB back to back, written in pieces of 64 sectors
// (region 3: many small pieces for the threads to share) and of 1 MiB
// (region 4).
constexpr std::uint32_t kStartA = 2048;
constexpr std::uint32_t kStartB = kStartA + 40960;
constexpr std::uint32_t kRegionSectors = 40960;

class ReadBackTest : public fixtures::CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    m_dataA = fixtures::SampleData(std::size_t{kRegionSectors} * 512, 11);
    m_dataB = fixtures::SampleData(std::size_t{kRegionSectors} * 512, 12);
    m_a = m_written.AddRegion(3, kStartA, kRegionSectors, "root image copy 1", Meant(m_dataA));
    m_b = m_written.AddRegion(4, kStartB, kRegionSectors, "root image copy 2", Meant(m_dataB));
    WriteRegion(3, kStartA, m_a, m_dataA, 64);
    WriteRegion(4, kStartB, m_b, m_dataB, 2048);
    g_CardDeviceFilter = [this](std::unique_ptr<SectorDevice> card) {
      const bool bad = m_opened++ == m_bad.device;
      return std::make_unique<UnreadableSectorDevice>(std::move(card),
                                                      bad ? std::optional(m_bad.sector) : std::nullopt);
    };
  }
  void TearDown() override {
    g_CardDeviceFilter = nullptr;
    CardTest::TearDown();
  }

  static ExpectedBytes Meant(const std::vector<std::uint8_t>& data) {
    return [&data](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
      std::memcpy(out, data.data() + sector * 512, std::size_t{count} * 512);
      return true;
    };
  }
  void WriteRegion(std::int32_t partition, std::uint32_t start, WrittenRegions::RegionId region,
                   const std::vector<std::uint8_t>& data, std::uint32_t pieceSectors) {
    const auto device = OpenCardPartition(m_drive, partition, start, kRegionSectors);
    for (std::uint32_t s = 0; s < kRegionSectors; s += pieceSectors) {
      const std::uint8_t* bytes = data.data() + std::size_t{s} * 512;
      ASSERT_TRUE(device->Write(static_cast<std::int32_t>(s), pieceSectors, bytes));
      m_written.Record(region, s, pieceSectors, bytes);
    }
  }
  // Changes a byte of card sector `sector` behind the read-back's back.
  void Change(std::uint64_t sector) const {
    std::vector<std::uint8_t> byte = fixtures::ReadFileRange(m_card, sector * 512 + 77, 1);
    byte[0] ^= 0x5A;
    fixtures::WriteFileRange(m_card, sector * 512 + 77, byte);
  }

  std::vector<std::uint8_t> m_dataA, m_dataB;
  WrittenRegions m_written;
  WrittenRegions::RegionId m_a = 0, m_b = 0;
  BadSector m_bad;
  int m_opened = 0;
};

std::string Differs(int partition, std::uint64_t sector, std::uint32_t start) {
  return "PHY:Verify failed: partition " + std::to_string(partition) + " (root image copy " +
         std::to_string(partition - 2) + "): sector " + std::to_string(sector) + " (card sector " +
         std::to_string(start + sector) + ") does not hold what was written\n";
}
std::string Unreadable(int partition, std::uint64_t sector, std::uint32_t start) {
  return "PHY:Verify failed: partition " + std::to_string(partition) + " (root image copy " +
         std::to_string(partition - 2) + "): sector " + std::to_string(sector) + " (card sector " +
         std::to_string(start + sector) + ") cannot be read back\n";
}

TEST_F(ReadBackTest, TheFirstFailureInRegionOrderIsReported) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> changed;  // card sectors
    BadSector bad;                       // device 0 is region 3's, 1 region 4's
    std::string line;                    // empty: the card holds what was written
  };
  const Case cases[] = {
      {"all the same", {}, {}, ""},
      {"the last piece of the first region", {kStartB - 3}, {}, Differs(3, kRegionSectors - 3, kStartA)},
      {"the first piece of the next region", {kStartB + 5}, {}, Differs(4, 5, kStartB)},
      {"both: the earlier one", {kStartB + 5, kStartB - 3}, {}, Differs(3, kRegionSectors - 3, kStartA)},
      {"two sectors of one piece: the first",
       {kStartB + 2048 + 700, kStartB + 2048 + 9},
       {},
       Differs(4, 2048 + 9, kStartB)},
      {"the last piece of all", {kStartB + kRegionSectors - 1}, {}, Differs(4, kRegionSectors - 1, kStartB)},
      {"many later pieces differ too",
       {kStartA + 100, kStartA + 200, kStartB + 300, kStartB + 8000},
       {},
       Differs(3, 100, kStartA)},
      // A read that fails names the first sector of the piece it reads.
      {"a piece cannot be read mid-way", {}, {0, 64 * 200 + 10}, Unreadable(3, 64 * 200, kStartA)},
      {"a difference in the next piece", {kStartA + 64 * 201}, {0, 64 * 200 + 10}, Unreadable(3, 64 * 200, kStartA)},
      {"a difference in the piece before",
       {kStartA + 64 * 199 + 1},
       {0, 64 * 200 + 10},
       Differs(3, 64 * 199 + 1, kStartA)},
      {"the next region unreadable", {kStartA + 4096}, {1, 0}, Differs(3, 4096, kStartA)},
      {"the first piece of all unreadable", {kStartA + 64 + 7}, {0, 0}, Unreadable(3, 0, kStartA)},
  };
  // Neighbouring pieces are in the two threads' hands at the same time;
  // whichever finishes first, the earlier one is reported.  Each such case
  // stops early and runs many times.
  const Case neighbours[] = {
      {"two neighbouring pieces differ",
       {kStartA + 64 * 3 + 1, kStartA + 64 * 4 + 2},
       {},
       Differs(3, 64 * 3 + 1, kStartA)},
      {"unreadable, then different", {kStartA + 64 * 5 + 1}, {0, 64 * 4}, Unreadable(3, 64 * 4, kStartA)},
      {"different, then unreadable", {kStartA + 64 * 4 + 1}, {0, 64 * 5}, Differs(3, 64 * 4 + 1, kStartA)},
      {"a whole run differs",
       {kStartA + 64 * 2 + 3, kStartA + 64 * 3 + 3, kStartA + 64 * 4 + 3, kStartA + 64 * 5 + 3},
       {},
       Differs(3, 64 * 2 + 3, kStartA)},
  };
  std::vector<const Case*> runs;
  for (const Case& c : cases) runs.push_back(&c);
  for (int round = 0; round < 25; ++round) {
    for (const Case& c : neighbours) runs.push_back(&c);
  }
  for (const Case* run : runs) {
    const Case& c = *run;
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> saved;
    for (const std::uint64_t sector : c.changed) {
      saved.push_back(CardBytes(sector, 512));
      Change(sector);
    }
    m_bad = c.bad;
    m_opened = 0;
    m_errorCode = 0;
    m_progress.lines.clear();
    m_progress.positions.clear();

    const bool same = Settle(m_written.Verify(m_target));
    EXPECT_EQ(same, c.line.empty());
    if (c.line.empty()) {
      EXPECT_TRUE(m_progress.lines.empty()) << m_progress.AllLines();
      ASSERT_FALSE(m_progress.positions.empty());
      EXPECT_EQ(m_progress.positions.back(), 1000);
    } else {
      EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(ERR_WRITE));
      EXPECT_EQ(m_progress.AllLines(), c.line);
      EXPECT_TRUE(std::find(m_progress.positions.begin(), m_progress.positions.end(), 1000) ==
                  m_progress.positions.end());
    }
    // 40 MiB: positions at 16 and 32 MiB (as far as the read-back got) and
    // the end, in order.
    EXPECT_TRUE(std::is_sorted(m_progress.positions.begin(), m_progress.positions.end()));

    for (std::size_t i = 0; i < c.changed.size(); ++i) fixtures::WriteFileRange(m_card, c.changed[i] * 512, saved[i]);
  }
}

TEST_F(ReadBackTest, ProgressRisesThroughTheWholeReadBack) {
  ASSERT_TRUE(m_written.Verify(m_target)) << m_progress.AllLines();
  EXPECT_EQ(m_progress.positions, (std::vector<std::int32_t>{400, 800, 1000}));
}

// Pieces that follow each other are read together up to a read's size; a
// piece longer than that on its own is refused, never read past the buffer.
TEST_F(ReadBackTest, PiecesAreReadTogetherUpToAReadButNeverPastIt) {
  const auto device = OpenCardPartition(m_drive, 3, kStartA, kRegionSectors);
  const auto written = [&](std::uint64_t sector, std::uint32_t count) {
    return WrittenPiece{sector, count, ContentDigest({m_dataA.data() + sector * 512, std::size_t{count} * 512})};
  };
  const auto check = [&](std::span<const WrittenPiece> pieces, std::size_t* settled) {
    std::vector<PieceOnDevice> onDevice;
    for (const WrittenPiece& piece : pieces) onDevice.push_back({device.get(), &piece});
    ReadBackPieces readBack;
    EXPECT_TRUE(readBack);
    return readBack.Check(onDevice, [settled](const WrittenPiece&) { ++*settled; });
  };
  constexpr std::uint32_t kRead = ReadBackPieces::kReadSectors;

  const WrittenPiece fillingReads[] = {written(0, kRead / 2), written(kRead / 2, kRead / 2), written(kRead, 1),
                                       written(kRead + 1, kRead - 1), written(2 * kRead, 7)};
  std::size_t settled = 0;
  EXPECT_FALSE(check(fillingReads, &settled));
  EXPECT_EQ(settled, std::size(fillingReads));

  const WrittenPiece tooLong[] = {written(0, 1), written(1, kRead + 1)};
  settled = 0;
  const auto failure = check(tooLong, &settled);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->index, 1u);
  EXPECT_TRUE(failure->unreadable);
  EXPECT_EQ(settled, 1u);
}

// What a card does wrong, each told from what was written by the digest.
TEST(ContentDigestTest, TellsWhatACardGetsWrong) {
  const std::vector<std::uint8_t> meant = fixtures::SampleData(2048 * 512, 5);
  const auto digest = [](const std::vector<std::uint8_t>& bytes) { return ContentDigest(bytes); };
  const std::uint64_t written = digest(meant);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> (*fault)(std::vector<std::uint8_t>);
  };
  const Case cases[] = {
      {"a bit of the last byte",
       [](std::vector<std::uint8_t> b) {
         b.back() ^= 1;
         return b;
       }},
      {"a bit of the first byte",
       [](std::vector<std::uint8_t> b) {
         b.front() ^= 0x80;
         return b;
       }},
      {"a sector of zeros",
       [](std::vector<std::uint8_t> b) {
         std::fill_n(b.begin() + 512 * 9, 512, 0);
         return b;
       }},
      {"two sectors swapped",
       [](std::vector<std::uint8_t> b) {
         std::swap_ranges(b.begin() + 512 * 3, b.begin() + 512 * 4, b.begin() + 512 * 700);
         return b;
       }},
      {"16-byte words swapped within a stripe",
       [](std::vector<std::uint8_t> b) {
         std::swap_ranges(b.begin(), b.begin() + 16, b.begin() + 16);
         return b;
       }},
      {"a lane's words swapped between stripes",
       [](std::vector<std::uint8_t> b) {
         std::swap_ranges(b.begin() + 512, b.begin() + 528, b.begin() + 512 + 128);
         return b;
       }},
      {"a sector short",
       [](std::vector<std::uint8_t> b) {
         b.resize(b.size() - 512);
         return b;
       }},
      {"a zero byte longer",
       [](std::vector<std::uint8_t> b) {
         b.push_back(0);
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(digest(c.fault(meant)), written);
  }
  // Zeros of different lengths, and tails shorter than a stripe.
  EXPECT_NE(digest(std::vector<std::uint8_t>(512)), digest(std::vector<std::uint8_t>(1024)));
  EXPECT_NE(digest(std::vector<std::uint8_t>(3)), digest(std::vector<std::uint8_t>(4)));
  EXPECT_NE(digest({1, 2, 3}), digest({1, 2, 4}));
  EXPECT_EQ(digest(meant), written);
}

// Card images hold programs, and programs hold the constants hashes are made
// of: a word that cancels the digest's multiplier must not wipe out what came
// before it.
TEST(ContentDigestTest, AChangeBeforeAWellKnownConstantStillShows) {
  const std::uint64_t constants[] = {0,
                                     ~std::uint64_t{0},
                                     0x9E3779B97F4A7C15u,
                                     0x9E3779B185EBCA87u,
                                     0xC2B2AE3D27D4EB4Fu,
                                     0x165667B19E3779F9u,
                                     0x85EBCA77C2B2AE63u,
                                     0x27D4EB2F165667C5u};
  for (const std::uint64_t constant : constants) {
    SCOPED_TRACE(constant);
    // Every 16-byte word ends in the constant (native order, as the digest
    // reads it).
    std::vector<std::uint8_t> meant = fixtures::SampleData(4096, 7);
    for (std::size_t at = 8; at < meant.size(); at += 16) std::memcpy(meant.data() + at, &constant, sizeof constant);
    const std::uint64_t written = ContentDigest(meant);
    for (const std::size_t changed : {std::size_t{0}, std::size_t{8}, std::size_t{130}, meant.size() - 200}) {
      std::vector<std::uint8_t> found = meant;
      found[changed] ^= 0x10;
      EXPECT_NE(ContentDigest(found), written) << "byte " << changed;
    }
  }
}

}  // namespace
}  // namespace cardprep
