// Finding drive letters through the volume source, and the cache that keeps
// one enumeration's answers.
#include <gtest/gtest.h>

#include <string>

#include "disk/letter_cache.h"
#include "disk/tests/fake_volumes.h"

namespace {

using disk_testing::FakeVolume;
using disk_testing::FakeVolumes;
using disk_testing::ScopedVolumes;

constexpr std::uint64_t kMiB = 1 << 20;

std::string LabelText(const char* label) { return std::string(label, strnlen(label, 32)); }

TEST(FindVolumeLetter, MatchesDiskAndFirstExtentOffset) {
  FakeVolumes volumes({{'C', {{0, kMiB}}, "SYSTEM"}, {'E', {{2, kMiB}}, "CARD"}, {'G', {{2, 64 * kMiB}}, "BOOT"}});
  ScopedVolumes scope(&volumes);
  struct Case {
    std::uint32_t disk;
    std::uint64_t offset;
    std::int32_t letter;
  };
  for (const Case c : {Case{2, kMiB, 'E' - 'A'}, Case{2, 64 * kMiB, 'G' - 'A'}, Case{0, kMiB, 'C' - 'A'},
                       Case{1, kMiB, -1}, Case{2, 0, -1}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(FindVolumeLetter(c.disk, nullptr, c.offset), c.letter);
  }
}

TEST(FindVolumeLetter, VolumesOfSeveralExtentsAndUnopenableOnesAreSkipped) {
  FakeVolumes volumes({{'D', {{3, 0}, {4, 0}}, "SPAN"}, {'F', {{3, 0}}, "SHUT", false}, {'H', {{3, 0}}, "OPEN"}});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(FindVolumeLetter(3, nullptr, 0), 'H' - 'A');
  // A spanned volume is never found, not even by its first extent.
  FakeVolumes spanned({{'D', {{3, 0}, {4, 0}}, "SPAN"}});
  SetVolumeSource(&spanned);
  ClearLetterCache();
  EXPECT_EQ(FindVolumeLetter(3, nullptr, 0), -1);
  EXPECT_EQ(g_LetterCache['D' - 'A'].Valid, 0u);
}

TEST(FindVolumeLetter, EveryAnsweringVolumeIsCachedAndReusedWithoutAskingAgain) {
  FakeVolumes volumes({{'C', {{0, kMiB}}, "SYSTEM"}, {'E', {{2, kMiB}}, "CARD"}, {'G', {{2, 64 * kMiB}}, "BOOT"}});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(FindVolumeLetter(2, nullptr, kMiB), 'E' - 'A');
  EXPECT_EQ(volumes.extentCalls['C'], 1);
  EXPECT_EQ(volumes.extentCalls['E'], 1);
  EXPECT_EQ(volumes.extentCalls['G'], 0);  // the search stopped at the match
  EXPECT_EQ(g_LetterCache['C' - 'A'].Valid, 1u);
  EXPECT_EQ(g_LetterCache['C' - 'A'].Offset, kMiB);

  // Found in the cache: the system is not asked again.
  EXPECT_EQ(FindVolumeLetter(2, nullptr, kMiB), 'E' - 'A');
  EXPECT_EQ(FindVolumeLetter(0, nullptr, kMiB), 'C' - 'A');
  EXPECT_EQ(volumes.listCalls, 1);
  EXPECT_EQ(volumes.extentCalls['E'], 1);

  // A miss asks the system once more; emptying the cache forgets everything.
  EXPECT_EQ(FindVolumeLetter(2, nullptr, 64 * kMiB), 'G' - 'A');
  EXPECT_EQ(volumes.listCalls, 2);
  ClearLetterCache();
  for (const LetterCacheEntry& e : g_LetterCache) EXPECT_EQ(e.Valid, 0u);
}

TEST(FindVolumeLetter, LabelIsReadOnceAndCopiedFromTheCache) {
  FakeVolumes volumes({{'E', {{2, kMiB}}, "CARD"}, {'G', {{2, 0}}, "WHOLE"}});
  ScopedVolumes scope(&volumes);
  // Cached while looking for another volume, without its label.
  EXPECT_EQ(FindVolumeLetter(2, nullptr, 0), 'G' - 'A');
  EXPECT_EQ(g_LetterCache['E' - 'A'].Valid, 1u);
  EXPECT_EQ(g_LetterCache['E' - 'A'].Label[0], '\0');
  EXPECT_EQ(volumes.labelCalls['E'], 0);

  char label[32];
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(FindVolumeLetter(2, label, kMiB), 'E' - 'A');
  EXPECT_EQ(LabelText(label), "CARD");
  EXPECT_EQ(volumes.labelCalls['E'], 1);

  char again[32] = {};
  EXPECT_EQ(FindVolumeLetter(2, again, kMiB), 'E' - 'A');
  EXPECT_EQ(LabelText(again), "CARD");
  EXPECT_EQ(volumes.labelCalls['E'], 1);
}

TEST(FindVolumeLetter, LabelOfAVolumeFoundBySearchingIsStoredInTheCache) {
  FakeVolumes volumes({{'K', {{5, 0}}, "KLABEL"}});
  ScopedVolumes scope(&volumes);
  char label[32] = {};
  EXPECT_EQ(FindVolumeLetter(5, label, 0), 'K' - 'A');
  EXPECT_EQ(LabelText(label), "KLABEL");
  EXPECT_EQ(LabelText(g_LetterCache['K' - 'A'].Label.data()), "KLABEL");
  EXPECT_EQ(FindVolumeLetter(5, label, 0), 'K' - 'A');
  EXPECT_EQ(volumes.labelCalls['K'], 1);
}

TEST(FindVolumeLetter, RootsThatAreNotLettersAToZAreIgnored) {
  FakeVolumes volumes({{'a', {{1, 0}}, "LOWER"}, {'[', {{1, 0}}, "BRACKET"}, {'Z', {{1, 0}}, "ZED"}});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(FindVolumeLetter(1, nullptr, 0), 'Z' - 'A');
  EXPECT_EQ(volumes.extentCalls['a'], 0);
  EXPECT_EQ(volumes.extentCalls['['], 0);
}

TEST(FindVolumeLetter, NoVolumesAtAllGivesMinusOne) {
  FakeVolumes volumes({});
  ScopedVolumes scope(&volumes);
  char label[32] = {};
  EXPECT_EQ(FindVolumeLetter(0, label, 0), -1);
  EXPECT_EQ(label[0], '\0');
}

TEST(FindVolumeLetter, TheLinuxSystemHasNoLetters) {
  ClearLetterCache();
  EXPECT_EQ(FindVolumeLetter(0, nullptr, 0), -1);
}

}  // namespace
