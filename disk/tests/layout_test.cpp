// Layout records from a drive's first four sectors, and from image files
// through the drive table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/guid.h"
#include "disk/letter_cache.h"
#include "disk/query_drive_info.h"
#include "disk/tests/disk_test_support.h"
#include "disk/tests/fake_volumes.h"
#include "tests/service_process.h"

namespace {

using disk_testing::FakeVolumes;
using disk_testing::ScopedVolumes;
using Sectors = std::array<std::uint8_t, kLayoutSectorsSize>;

constexpr std::uint64_t kCard = 4ull << 30;
constexpr std::string_view kOtherGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

Sectors Mbr(std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  Sectors s{};
  s[450] = type;
  le::Put32(s.data(), 454, start);
  le::Put32(s.data(), 458, count);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

struct GptEntry {
  std::string_view type;
  std::uint64_t first;
  std::uint64_t last;
  std::string name;
};

Sectors Gpt(const std::vector<GptEntry>& entries) {
  Sectors s = Mbr(0xEE, 1, 0xFFFFFFFF);
  std::memcpy(s.data() + 512, "EFI PART", 8);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = s.data() + 1024 + 128 * i;
    const GuidBytes type = *ParseGuid(entries[i].type);
    std::memcpy(e, type.data(), 16);
    le::Put64(e, 32, entries[i].first);
    le::Put64(e, 40, entries[i].last);
    for (std::size_t c = 0; c < entries[i].name.size() && c < 36; ++c) {
      le::Put16(e, 56 + 2 * c, static_cast<std::uint16_t>(0x4100 | static_cast<std::uint8_t>(entries[i].name[c])));
    }
  }
  return s;
}

// The full-format layout: five basic-data partitions, the ext4 partition and
// an extra one of an unknown type.
std::vector<GptEntry> FullLayout() {
  return {{kBasicDataGuid, 2048, 133119, "Basic data partition"},
          {kBasicDataGuid, 133120, 198655, "boot"},
          {kBasicDataGuid, 198656, 722943, "root a"},
          {kBasicDataGuid, 722944, 1247231, "root b"},
          {kBasicDataGuid, 1247232, 1771519, "root c"},
          {kEfiSystemGuid, 1771520, 8386559, "data"},
          {kOtherGuid, 8386560, 8388574, "extra"}};
}

std::string Label(const DriveInfo& r) { return std::string(r.Label.data(), strnlen(r.Label.data(), 32)); }

DriveInfo Describe(const Sectors& s, std::int32_t drive = 2) {
  DriveInfo r;
  r.Offset.fill(0xDEAD);  // everything must be rewritten
  DescribeLayout(drive, platform::WholeDrivePartition{0, kCard, 0}, s, &r);
  return r;
}

class LayoutTest : public ::testing::Test {
 protected:
  FakeVolumes m_none{{}};
  ScopedVolumes m_scope{&m_none};
};

TEST_F(LayoutTest, EmptyCardIsNotGptAndHasNoPartition) {
  const DriveInfo r = Describe(Sectors{});
  EXPECT_EQ(r.Drive, 2u);
  EXPECT_EQ(r.Length[0], kCard);
  for (int i = 0; i < kLayoutEntries; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(r.Type[k], 0u) << i;
    EXPECT_EQ(r.Letter[k], -1) << i;
    if (i > 0) {
      EXPECT_EQ(r.Offset[k], 0u) << i;
      EXPECT_EQ(r.Length[k], 0u) << i;
    }
  }
  EXPECT_EQ(Label(r), "");
}

TEST_F(LayoutTest, EmptyCardTakesTheLetterOfAVolumeAtTheDriveStart) {
  FakeVolumes volumes({{'F', {{2, 0}}, "WHOLE"}});
  SetVolumeSource(&volumes);
  const DriveInfo r = Describe(Sectors{});
  EXPECT_EQ(r.Letter[0], 'F' - 'A');
  EXPECT_EQ(r.Letter[1], 'F' - 'A');
  EXPECT_EQ(Label(r), "WHOLE");
}

TEST_F(LayoutTest, MbrFirstEntryOnly) {
  Sectors s = Mbr(0x0C, 8192, 1000);
  // A second entry is never read.
  s[466] = 0x83;
  le::Put32(s.data(), 470, 10000);
  le::Put32(s.data(), 474, 10);
  const DriveInfo r = Describe(s);
  EXPECT_EQ(r.Type[0], 0x0Cu);
  EXPECT_EQ(r.Type[1], 0x0Cu);
  EXPECT_EQ(r.Offset[1], 8192u * 512);
  EXPECT_EQ(r.Length[1], 1000u * 512);
  for (std::size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(r.Offset[i], 0u);
    EXPECT_EQ(r.Type[i], 0u);
  }
}

TEST_F(LayoutTest, MbrEntryPastTheEndIsReportedAsItStands) {
  const DriveInfo r = Describe(Mbr(0x0C, 0xFFFFFFF0u, 0xFFFFFFFFu));
  EXPECT_EQ(r.Offset[1], 0xFFFFFFF0ull * 512);
  EXPECT_EQ(r.Length[1], 0xFFFFFFFFull * 512);
}

TEST_F(LayoutTest, MbrPartitionLetterAndLabel) {
  FakeVolumes volumes({{'E', {{2, 8192 * 512}}, "TAVRIX-SD"}});
  SetVolumeSource(&volumes);
  const DriveInfo r = Describe(Mbr(0x0C, 8192, 1000));
  EXPECT_EQ(r.Letter[0], 'E' - 'A');
  EXPECT_EQ(r.Letter[1], 'E' - 'A');
  EXPECT_EQ(Label(r), "TAVRIX-SD");
}

TEST_F(LayoutTest, ProtectiveTypeWithoutGptHeaderIsAnMbr) {
  Sectors s = Gpt(FullLayout());
  std::memcpy(s.data() + 512, "EFI PARX", 8);
  const DriveInfo r = Describe(s);
  EXPECT_EQ(r.Type[0], 0xEEu);
  EXPECT_EQ(r.Type[1], 0xEEu);
  EXPECT_EQ(r.Offset[1], 512u);
  EXPECT_EQ(r.Type[2], 0u);
}

TEST_F(LayoutTest, GptFullLayoutTypesOffsetsAndNameAsLabel) {
  const DriveInfo r = Describe(Gpt(FullLayout()));
  const std::array<std::uint32_t, 8> types = {0, 6, 6, 6, 6, 6, 0x83, 0};
  EXPECT_EQ(r.Type, types);
  EXPECT_EQ(r.Offset[1], 2048u * 512);
  EXPECT_EQ(r.Length[1], 131072u * 512);
  EXPECT_EQ(r.Offset[6], 1771520u * 512);
  EXPECT_EQ(r.Length[6], (8386559u - 1771520u + 1) * 512);
  EXPECT_EQ(r.Offset[7], 8386560u * 512);
  for (const std::int32_t letter : r.Letter) EXPECT_EQ(letter, -1);
  EXPECT_EQ(Label(r), "Basic data partition");
}

TEST_F(LayoutTest, GptLabelIsTheLowBytesOfTheFirst32NameUnits) {
  std::vector<GptEntry> entries = FullLayout();
  entries[0].name = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 units
  const DriveInfo r = Describe(Gpt(entries));
  EXPECT_EQ(std::string(r.Label.data(), 32), "0123456789abcdefghijklmnopqrstuv");
}

TEST_F(LayoutTest, GptFirstLetterWinsAndItsVolumeLabelIsKept) {
  // Volumes at partitions 1 and 3: only partition 1's is looked up.
  FakeVolumes volumes({{'E', {{2, 2048 * 512}}, "TAVRIX-SD2"}, {'G', {{2, 198656ull * 512}}, "ROOT"}});
  SetVolumeSource(&volumes);
  const DriveInfo r = Describe(Gpt(FullLayout()));
  EXPECT_EQ(r.Letter[0], -1);
  EXPECT_EQ(r.Letter[1], 'E' - 'A');
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(r.Letter[i], -1) << i;
  EXPECT_EQ(Label(r), "TAVRIX-SD2");
}

TEST_F(LayoutTest, GptLetterOfALaterPartitionWhenTheFirstHasNone) {
  // The later volume's label replaces the name taken from entry 1.
  FakeVolumes volumes({{'G', {{2, 198656ull * 512}}, "ROOTFS"}});
  SetVolumeSource(&volumes);
  const DriveInfo r = Describe(Gpt(FullLayout()));
  EXPECT_EQ(r.Letter[1], -1);
  EXPECT_EQ(r.Letter[2], -1);
  EXPECT_EQ(r.Letter[3], 'G' - 'A');
  EXPECT_EQ(r.Letter[4], -1);
  EXPECT_EQ(Label(r), "ROOTFS");
}

TEST_F(LayoutTest, GptVolumeAtTheDriveStartStopsAllPartitionLookups) {
  FakeVolumes volumes({{'D', {{2, 0}}, "RAW"}, {'E', {{2, 2048 * 512}}, "TAVRIX-SD2"}});
  SetVolumeSource(&volumes);
  const DriveInfo r = Describe(Gpt(FullLayout()));
  EXPECT_EQ(r.Letter[0], 'D' - 'A');
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(r.Letter[i], -1) << i;
  EXPECT_EQ(Label(r), "Basic data partition");
}

TEST_F(LayoutTest, GptGarbageEntriesAreNoPartitions) {
  std::vector<GptEntry> entries = FullLayout();
  entries[1] = {kBasicDataGuid, 5000, 4000, "reversed"};
  entries[2] = {kBasicDataGuid, 1ull << 60, (1ull << 60) + 10, "huge"};
  entries[3] = {kBasicDataGuid, 0, 100, "no start"};
  const DriveInfo r = Describe(Gpt(entries));
  for (std::size_t i = 2; i <= 4; ++i) {
    EXPECT_EQ(r.Offset[i], 0u) << i;
    EXPECT_EQ(r.Length[i], 0u) << i;
    EXPECT_EQ(r.Type[i], 6u) << i;
  }
  EXPECT_EQ(r.Offset[5], 1247232u * 512);
}

TEST_F(LayoutTest, OnlySevenGptEntriesAreRead) {
  std::vector<GptEntry> entries = FullLayout();
  entries.push_back({kBasicDataGuid, 9000000, 9000100, "eighth"});
  const DriveInfo r = Describe(Gpt(entries));
  EXPECT_EQ(r.Offset[7], 8386560u * 512);
}

// Through the drive table, on image files.
class QueryDriveInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string Image(const std::string& name, std::uint64_t size) {
    const std::string path = m_dir + "/" + name;
    EXPECT_TRUE(disk_testing::MakeSparseFile(path, size));
    return path;
  }
  std::string m_dir = tavrix::testing::MakeTempDir();
  FakeVolumes m_none{{}};
  ScopedVolumes m_scope{&m_none};
};

TEST_F(QueryDriveInfoTest, ImageFilesAreRemovableMediaOthersAreRejected) {
  const std::string card = Image("card.img", 64 << 20);
  const std::string exact = Image("exact.img", 2048);
  const std::string tiny = Image("tiny.img", 2047);
  const std::string empty = Image("empty.img", 0);
  const disk_testing::ScopedEnv table("TAVRIX_DRIVES", "0=" + card + ",1=" + exact + ",2=" + tiny + ",3=" + empty +
                                                           ",4=/dev/null,5=" + m_dir + ",6=" + m_dir + "/gone.img");
  struct Case {
    std::int32_t drive;
    int accepted;
  };
  for (const Case c :
       {Case{0, 1}, Case{1, 1}, Case{2, 0}, Case{3, 0}, Case{4, 0}, Case{5, 0}, Case{6, 0}, Case{7, 0}}) {
    SCOPED_TRACE(c.drive);
    DriveInfo r;
    r.Type.fill(77);
    EXPECT_EQ(QueryDriveInfo(c.drive, &r), c.accepted);
    // A rejected drive leaves a cleared record behind.
    EXPECT_EQ(r.Drive, static_cast<std::uint32_t>(c.drive));
    EXPECT_EQ(r.Letter[0], -1);
    EXPECT_EQ(r.Type[1], 0u);
  }
  DriveInfo r;
  ASSERT_EQ(QueryDriveInfo(0, &r), 1);
  EXPECT_EQ(r.Offset[0], 0u);
  EXPECT_EQ(r.Length[0], 64u << 20);
  EXPECT_EQ(r.Type[0], 0u);
}

TEST_F(QueryDriveInfoTest, ReadsTheLayoutOfAnImage) {
  const std::string card = Image("card.img", 16 << 20);
  const Sectors s = Mbr(0x0C, 8192, 1000);
  ASSERT_TRUE(disk_testing::WriteAt(card, 0, std::vector<std::uint8_t>(s.begin(), s.end())));
  const disk_testing::ScopedEnv table("TAVRIX_DRIVES", "9=" + card);
  DriveInfo r;
  ASSERT_EQ(QueryDriveInfo(9, &r), 1);
  EXPECT_EQ(r.Drive, 9u);
  EXPECT_EQ(r.Type[1], 0x0Cu);
  EXPECT_EQ(r.Offset[1], 8192u * 512);
  EXPECT_EQ(r.Length[1], 1000u * 512);
}

}  // namespace
