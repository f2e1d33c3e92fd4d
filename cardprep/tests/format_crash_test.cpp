// A full format cut short over a card that was prepared before: every write
// and flush the format makes to the card goes through a device put in front
// of the card's partitions, which records what each write replaced.  Undoing
// the writes one by one from the finished card gives the card as the format
// left it at every point where it could have been killed; a card that is
// made to fail at a flush shows what the format does then.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <algorithm>

#include "cardprep/boot_image.h"
#include "cardprep/card_device.h"
#include "cardprep/format_card.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "disk/physical_drive.h"
#include "protocol/error_codes.h"
#include "protocol/le.h"
#include "tests/card_oracles.h"

namespace cardprep {
namespace {

using fixtures::SampleData;

// One write (with the bytes it replaced) or one flush, in the order the
// card saw them.
struct CardEvent {
  bool flush = false;
  std::uint64_t sector = 0;  // on the card
  std::vector<std::uint8_t> before, after;
};

struct CardLog {
  std::vector<CardEvent> events;
  // Flush number `dieAtFlush` (0-based) fails, and so does every write and
  // flush after it.
  int dieAtFlush = -1;
  int flushes = 0;
  bool dead = false;
  int triedAfterDeath = 0;
};

class RecordingCard final : public SectorDevice {
 public:
  RecordingCard(std::unique_ptr<SectorDevice> card, CardLog& log) : m_card(std::move(card)), m_log(log) {}
  bool IsOpen() const override { return m_card->IsOpen(); }
  std::uint64_t Length() const override { return m_card->Length(); }
  std::uint64_t FirstSector() const override { return m_card->FirstSector(); }
  bool Read(std::int32_t sector, std::uint32_t count, void* buffer) override {
    return m_card->Read(sector, count, buffer);
  }
  bool Write(std::int32_t sector, std::uint32_t count, const void* buffer) override {
    if (m_log.dead) {
      ++m_log.triedAfterDeath;
      return false;
    }
    CardEvent event;
    event.sector = m_card->FirstSector() + static_cast<std::uint64_t>(sector);
    event.before.resize(std::size_t{count} * 512);
    if (!m_card->Read(sector, count, event.before.data())) return false;
    if (!m_card->Write(sector, count, buffer)) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    event.after.assign(bytes, bytes + event.before.size());
    m_log.events.push_back(std::move(event));
    return true;
  }
  bool Flush() override {
    if (m_log.dead || m_log.flushes++ == m_log.dieAtFlush) {
      m_log.dead = true;
      ++m_log.triedAfterDeath;
      return false;
    }
    if (!m_card->Flush()) return false;
    m_log.events.push_back({true, 0, {}, {}});
    return true;
  }
  bool HasWrittenMap() const override { return m_card->HasWrittenMap(); }
  bool IsChunkWritten(std::uint32_t chunk) const override { return m_card->IsChunkWritten(chunk); }

 private:
  std::unique_ptr<SectorDevice> m_card;
  CardLog& m_log;
};

std::vector<std::uint8_t> RawBoot(std::size_t size, std::uint32_t seed) {
  auto data = SampleData(size, seed);
  le::Put32(data.data(), 0, kRawBootSignature);
  return data;
}

void Copy(const std::string& from, const std::string& to) {
  ASSERT_EQ(fixtures::Shell("cp --sparse=always " + fixtures::Quote(from) + " " + fixtures::Quote(to)).status, 0);
}

class FormatCrashTest : public fixtures::CardTest {
 protected:
  // Three 256 MiB root partitions, a small FAT and boot partition and about
  // 19 MiB for the data partition.
  std::uint64_t CardMiB() const override { return 800; }

  void SetUp() override {
    CardTest::SetUp();
    g_CardDeviceFilter = [this](std::unique_ptr<SectorDevice> card) {
      return std::make_unique<RecordingCard>(std::move(card), m_log);
    };
  }
  void TearDown() override {
    g_CardDeviceFilter = nullptr;
    CardTest::TearDown();
  }

  FormatRequest Request(const std::string& boot, const std::string& root) const {
    FormatRequest request;
    request.partition1Sectors = 18432;
    request.partition2Sectors = 2048;
    request.writtenChunksOnly = 1;
    request.ext4ImagePath = Path("ext4.img");
    request.bootImagePath = boot;
    request.rootFsImagePath = root;
    return request;
  }
  // Formats drive 0 from scratch, with a fresh log.
  bool Format(const FormatRequest& request, int dieAtFlush = -1) {
    m_drive.Close();
    EXPECT_TRUE(m_drive.Open(0));
    m_log = CardLog{};
    m_log.dieAtFlush = dieAtFlush;
    m_progress.lines.clear();
    m_errorCode = 0;
    return Settle(FullFormat(m_target, request));
  }
  // The card file as the drive left it, closed.
  std::string ClosedCard() {
    m_drive.Close();
    return m_card;
  }

  // The boot copies' first sectors on the card, read from its table.
  void FindBootSlots() {
    const fixtures::PartitionTable table = fixtures::ReadPartitionTable(m_card);
    ASSERT_TRUE(table.read);
    ASSERT_GE(table.partitions.size(), 2u);
    const std::uint64_t start = table.partitions[1].start;
    const std::uint64_t slot = table.partitions[1].size / 3;
    m_slots = {start, start + slot, start + 2 * slot};
  }
  int ValidSignatures(const std::string& card) const {
    int valid = 0;
    for (const std::uint64_t s : m_slots) {
      const auto head = fixtures::ReadFileRange(card, s * 512, 4);
      valid += le::Get32(head.data(), 0) == kRawBootSignature ? 1 : 0;
    }
    return valid;
  }
  // `card` holds what `other` holds in the sectors of events [first, end),
  // apart from the boot copies' first sectors.
  bool SameOutsideSignatures(const std::string& card, const std::string& other, std::size_t first,
                             std::size_t end) const {
    for (std::size_t e = first; e < end; ++e) {
      const CardEvent& event = m_log.events[e];
      if (event.flush) continue;
      const auto mine = fixtures::ReadFileRange(card, event.sector * 512, event.before.size());
      const auto theirs = fixtures::ReadFileRange(other, event.sector * 512, event.before.size());
      for (std::size_t s = 0; s < mine.size() / 512; ++s) {
        if (std::find(m_slots.begin(), m_slots.end(), event.sector + s) != m_slots.end()) continue;
        if (std::memcmp(mine.data() + s * 512, theirs.data() + s * 512, 512) != 0) return false;
      }
    }
    return true;
  }

  CardLog m_log;
  std::vector<std::uint64_t> m_slots;
};

TEST_F(FormatCrashTest, ACardCutShortIsTheOldCardTheFinishedOneOrNotBootable) {
  const std::string oldBoot = File("old-boot.bin", RawBoot(5000, 1));
  const std::string newBoot = File("new-boot.bin", RawBoot(3000, 2));
  const std::string oldRoot = File("old-root.img", SampleData(3 * (1 << 20) + 100, 3));
  const std::string newRoot = File("new-root.img", SampleData((1 << 20) + 1000, 4));

  // A card prepared before, with other images in the same layout: its boot
  // copies are bootable where the new ones go.
  ASSERT_TRUE(Format(Request(oldBoot, oldRoot))) << m_progress.AllLines();
  FindBootSlots();
  ASSERT_EQ(ValidSignatures(m_card), 3);
  const std::string before = Path("before.img");
  Copy(ClosedCard(), before);

  ASSERT_TRUE(Format(Request(newBoot, newRoot))) << m_progress.AllLines();
  const std::vector<CardEvent> events = m_log.events;
  const std::string finished = Path("finished.img");
  Copy(ClosedCard(), finished);
  ASSERT_EQ(ValidSignatures(finished), 3);
  ASSERT_FALSE(events.empty());

  // Back from the finished card to the card before, one event at a time:
  // `state` is the card after the first k events.
  const std::string state = Path("state.img");
  Copy(finished, state);
  int flushes = 0;
  for (std::size_t k = events.size() + 1; k-- > 0;) {
    const std::string cut = "cut after event " + std::to_string(k) + " of " + std::to_string(events.size());
    SCOPED_TRACE(cut);
    const int valid = ValidSignatures(state);
    if (valid > 0) {
      // Bootable copies only on the old card or on the finished one.
      EXPECT_TRUE(SameOutsideSignatures(state, before, 0, k) || SameOutsideSignatures(state, finished, k, events.size()))
          << valid << " boot copies bootable on a card that is neither the old nor the finished one";
    }
    if (k > 0 && events[k - 1].flush) {
      ++flushes;
      std::string where;
      EXPECT_TRUE(valid == 0 || (valid == 3 && fixtures::SameContent(state, finished, &where)))
          << valid << " boot copies bootable after a flush; " << where;
    }
    if (k > 0 && !events[k - 1].flush) {
      fixtures::WriteFileRange(state, events[k - 1].sector * 512, events[k - 1].before);
    }
  }
  EXPECT_GT(flushes, 0);
  // Every write the format made went through the recording device.
  std::string where;
  EXPECT_TRUE(fixtures::SameContent(state, before, &where)) << where;

  // A card that fails at a flush: the format stops there and fails; until
  // the last flush no boot copy is bootable.
  for (int f = 0; f < flushes; ++f) {
    SCOPED_TRACE("failing flush " + std::to_string(f));
    Copy(before, ClosedCard());
    EXPECT_FALSE(Format(Request(newBoot, newRoot), f));
    EXPECT_EQ(m_errorCode, static_cast<std::int32_t>(ERR_WRITE));
    EXPECT_TRUE(m_progress.Logged("PHY:Format flush failed\n")) << m_progress.AllLines();
    EXPECT_EQ(m_log.triedAfterDeath, 1);  // the failing flush alone
    EXPECT_EQ(ValidSignatures(m_card), f + 1 < flushes ? 0 : 3);
  }
}

}  // namespace
}  // namespace cardprep
