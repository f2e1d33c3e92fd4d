#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "cardprep/image_kind.h"
#include "cardprep/image_open.h"
#include "cardprep/layout.h"
#include "cardprep/partition_sizes.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "disk/diskpart_runner.h"
#include "protocol/le.h"
#include "tests/service_process.h"

namespace cardprep {
namespace {

TEST(Layout, RootPartitionSizeClasses) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 256},    {255, 256},  {256, 512},  {511, 512},
                                                           {512, 1536}, {703, 1536}, {704, 2176}, {4095, 2176}};
  for (const auto& [image, partition] : cases) EXPECT_EQ(RootPartitionMiB(image), partition) << image;
}

TEST(Layout, ExtraPartitionSizeClasses) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 1024}, {1024, 1024}, {1025, 1536}, {3000, 1536}};
  for (const auto& [image, partition] : cases) EXPECT_EQ(ExtraPartitionMiB(image), partition) << image;
}

// The FAT partition's bounds are whole MiB, as the script makes it: 9 MiB is
// the least and 4095 MiB the most that formats FAT16.
TEST(Layout, PartitionSizesThePartitioningCannotMakeAreRefused) {
  struct Case {
    std::int32_t p1, p2;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {18432, 2048, nullptr},
      {18432 + 2047, 2048, nullptr},
      {8388607, 0, nullptr},  // partition 2 is judged with the boot image
      {65536, 8192, nullptr},
      {0, 8192, "a FAT partition of 0 sectors (0 MiB) cannot be formatted FAT16: it takes 9 to 4095 MiB (18432 to "
                "8388607 sectors)"},
      {18431, 8192, "a FAT partition of 18431 sectors (8 MiB) cannot be formatted FAT16"},
      {8388608, 8192, "a FAT partition of 8388608 sectors (4096 MiB) cannot be formatted FAT16"},
      {0x7FFFFFFF, 8192, "a FAT partition of 2147483647 sectors (1048575 MiB) cannot be formatted FAT16"},
      {-2, 8192, "Partition1Sectors -2 is negative (only -1, the quick format); the FAT partition takes 9 to 4095 MiB"},
      {INT32_MIN, 8192, "Partition1Sectors -2147483648 is negative"},
      {65536, -1, "Partition2Sectors -1 is negative; the boot partition takes at least 1 MiB (2048 sectors)"},
      {65536, INT32_MIN, "Partition2Sectors -2147483648 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p1) + " " + std::to_string(c.p2));
    const auto refusal = PartitionSizeRefusal(c.p1, c.p2);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->rfind("Format refused: ", 0), 0u) << *refusal;
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
  }
  // A third of m MiB holds floor(m * 2048 / 3) sectors.
  const std::pair<std::uint64_t, std::uint64_t> boot[] = {
      {1, 1}, {682 * 512, 1}, {682 * 512 + 1, 2}, {1365 * 512, 2}, {1366 * 512, 3}, {2u << 20, 6}};
  for (const auto& [bytes, mib] : boot) {
    EXPECT_EQ(BootPartitionMiBFor(bytes), mib) << bytes;
    EXPECT_GE((mib * 2048 / 3) * 512, bytes) << bytes;
    EXPECT_LT(((mib - 1) * 2048 / 3) * 512, bytes) << bytes;
  }
}

TEST(Layout, CompressedImageNames) {
  const std::pair<const char*, bool> cases[] = {{"root.rfc", true}, {"/img/root.rfc.bin", true},
                                                {".rfc", true},     {"root.RFC", false},
                                                {"root.rf", false}, {"rfc", false},
                                                {"", false},        {"/x.rfcx", true}};
  for (const auto& [name, compressed] : cases) EXPECT_EQ(IsCompressedImageName(name), compressed) << name;
}

constexpr const char* kSixPartitionScript =
    "select disk %d\r\n"
    "%sclean\r\n"
    "convert gpt noerr\r\n"
    "create partition primary size = 512 offset = 1024 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
    "list volume\r\nlist volume\r\nlist volume\r\nlist volume\r\n"
    "select partition 1\r\n"
    "list volume\r\nlist volume\r\nlist volume\r\nlist volume\r\n"
    "format FS=FAT label =\"TAVRIX-SD2\" quick\r\n"
    "create partition primary size = 32 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
    "select partition 2\r\n"
    "gpt attributes= 0xC000000000000000\r\n"
    "create partition primary size = 256 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
    "select partition 3\r\n"
    "gpt attributes= 0xC000000000000000\r\n"
    "create partition primary size = 256 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
    "select partition 4\r\n"
    "gpt attributes= 0xC000000000000000\r\n"
    "create partition primary size = 256 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
    "select partition 5\r\n"
    "gpt attributes= 0xC000000000000000\r\n"
    "create partition primary id = C12A7328-F81F-11D2-BA4B-00A0C93EC93B\r\n"
    "select partition 6\r\n"
    "gpt attributes= 0xC000000000000000\r\n"
    "exit\r\n";

TEST(Layout, SixPartitionScript) {
  // 1 048 576 sectors are 512 MiB; 65 536 + 2047 rounds down to 32 MiB.
  const LayoutRequest request{1048576, 65536 + 2047, 256, 0};
  EXPECT_EQ(BuildPartitionScript(16777216, request), kSixPartitionScript);
}

TEST(Layout, SevenPartitionScriptSizesPartitionSix) {
  const LayoutRequest request{1048576, 65536, 1536, 1536};
  const std::string script = BuildPartitionScript(16777216, request);
  // 8192 - 3 * 1536 - 512 - 32 - 1536 - 2
  EXPECT_EQ(DataPartitionMiB(16777216, request), 1502);
  const std::string tail =
      "select partition 5\r\n"
      "gpt attributes= 0xC000000000000000\r\n"
      "create partition primary size = 1502 id = C12A7328-F81F-11D2-BA4B-00A0C93EC93B\r\n"
      "select partition 6\r\n"
      "gpt attributes= 0xC000000000000000\r\n"
      "create partition primary id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\r\n"
      "select partition 7\r\n"
      "gpt attributes= 0xC000000000000000\r\n"
      "exit\r\n";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_NE(script.find("create partition primary size = 1536 id = EBD0A0A2"), std::string::npos);
}

TEST(Layout, ScriptsAreTemplatesTheRunnerAccepts) {
  const struct {
    const char* name;
    std::string text;
  } templates[] = {{"six", BuildPartitionScript(16777216, {1048576, 65536, 256, 0})},
                   {"seven", BuildPartitionScript(16777216, {1048576, 65536, 512, 1024})},
                   {"quick", kQuickFormatScript},
                   {"letters", kRemoveLettersScript}};
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    const auto filled = FormatScript(t.text, 3, "remove letter = E noerr\r\n");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->rfind("select disk 3\r\nremove letter = E noerr\r\n", 0), 0u);
  }
  EXPECT_EQ(*FormatScript(kQuickFormatScript, 1, ""),
            "select disk 1\r\nclean\r\nconvert mbr noerr\r\ncreate partition primary offset = 64\r\n"
            "format FS=FAT32 label =\"TAVRIX-SD\" quick\r\nassign noerr\r\nexit\r\n");
}

// A card as the full format leaves it.
DriveInfo PreparedCard(std::uint64_t p1Sectors, std::uint64_t p2Sectors, std::uint64_t rootMiB, std::uint64_t extraMiB,
                       std::uint64_t p6Sectors = 4000000) {
  DriveInfo info;
  info.Length[0] = 16777216ull * 512;
  std::uint64_t at = 2048;
  const std::uint64_t sizes[] = {p1Sectors,      p2Sectors, rootMiB * 2048, rootMiB * 2048,
                                 rootMiB * 2048, p6Sectors, extraMiB * 2048};
  for (int i = 1; i <= (extraMiB != 0 ? 7 : 6); ++i) {
    const auto e = static_cast<std::size_t>(i);
    info.Offset[e] = at * 512;
    info.Length[e] = sizes[i - 1] * 512;
    info.Type[e] = i == 6 ? 0x83 : 6;
    at += sizes[i - 1];
  }
  return info;
}

TEST(Layout, CheckFindsTheLayoutInPlace) {
  struct Case {
    const char* name;
    DriveInfo card;
    LayoutRequest request;
    bool inPlace;
  };
  DriveInfo noDataType = PreparedCard(1048576, 65536, 256, 0);
  noDataType.Type[6] = 6;
  DriveInfo mbr;
  mbr.Length[0] = 16777216ull * 512;
  mbr.Type[0] = mbr.Type[1] = 0x0C;
  mbr.Offset[1] = 128 * 512;
  mbr.Length[1] = (16777216ull - 128) * 512;
  const Case cases[] = {
      {"six partitions", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536, 256, 0}, true},
      {"partition 1 differs", PreparedCard(1048576, 65536, 256, 0), {1048576 + 2048, 65536, 256, 0}, false},
      {"partition 2 differs", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536 - 1, 256, 0}, false},
      {"root size differs", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536, 512, 0}, false},
      {"extra wanted, six there", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536, 256, 1024}, false},
      {"seven partitions", PreparedCard(204800, 65536, 512, 1024), {204800, 65536, 512, 1024}, true},
      {"seven there, six wanted", PreparedCard(204800, 65536, 512, 1024), {204800, 65536, 512, 0}, false},
      {"extra size differs", PreparedCard(204800, 65536, 512, 1024), {204800, 65536, 512, 1536}, false},
      {"root and extra equal", PreparedCard(1048576, 65536, 1536, 1536), {1048576, 65536, 1536, 1536}, true},
      {"no data partition type", noDataType, {1048576, 65536, 256, 0}, false},
      {"MBR card", mbr, {1048576, 65536, 256, 0}, false},
      {"negative size never matches", PreparedCard(1048576, 65536, 256, 0), {-1048576, 65536, 256, 0}, false},
      {"empty card", DriveInfo{}, {1048576, 65536, 256, 0}, false},
      // Counting sizes anywhere would find four root-sized entries here and
      // partition the card on every format.
      {"partition 1 as large as a root partition",
       PreparedCard(1048576, 65536, 512, 0),
       {1048576, 65536, 512, 0},
       true},
      {"three entries of the root size, none of them a root partition",
       PreparedCard(524288, 524288, 512, 0, 524288),
       {524288, 524288, 256, 0},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasCardLayout(c.card, c.request), c.inPlace) << c.name;
}

// The read-back of the table after partitioning names the first entry that
// is not the one asked for.
TEST(Layout, FirstLayoutDifferenceNamesTheEntry) {
  struct Case {
    const char* name;
    DriveInfo card;
    LayoutRequest request;
    std::int32_t differs;
  };
  DriveInfo noRootB = PreparedCard(1048576, 65536, 256, 0);
  noRootB.Offset[4] = noRootB.Length[4] = 0;
  DriveInfo noDataType = PreparedCard(1048576, 65536, 256, 0);
  noDataType.Type[6] = 6;
  const Case cases[] = {
      {"six partitions as asked", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536, 256, 0}, 0},
      {"seven partitions as asked", PreparedCard(204800, 65536, 512, 1024), {204800, 65536, 512, 1024}, 0},
      {"partition 2 a sector short", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536 - 1, 256, 0}, 2},
      {"root copy 2 missing", noRootB, {1048576, 65536, 256, 0}, 4},
      {"partition 6 of the wrong type", noDataType, {1048576, 65536, 256, 0}, 6},
      {"the extra partition missing", PreparedCard(1048576, 65536, 256, 0), {1048576, 65536, 256, 1024}, 7},
      {"an extra partition nobody asked for", PreparedCard(204800, 65536, 512, 1024), {204800, 65536, 512, 0}, 7},
      {"nothing read back", DriveInfo{}, {1048576, 65536, 256, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstLayoutDifference(c.card, c.request), c.differs) << c.name;
    EXPECT_EQ(c.differs == 0, HasCardLayout(c.card, c.request)) << c.name;
  }
}

class ImageProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = tavrix::testing::MakeTempDir(); }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string Sparse(const std::string& name, off_t size) {
    const std::string path = m_dir + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  std::string m_dir;
};

TEST_F(ImageProbeTest, SizesAndRefusals) {
  auto header = fixtures::MakeLzmaImage(fixtures::SampleData(1000), fixtures::kEndMarker, 0, 300u << 20);
  auto beyond32 = header;
  le::Put64(beyond32.data(), 5, 0x100000000ull);
  auto unknownSize = header;
  le::Put64(unknownSize.data(), 5, ~0ull);
  struct Case {
    const char* name;
    std::string path;
    MeasuredImage::Status status;
    std::uint64_t size;  // for Ok
  };
  const Case cases[] = {
      {"raw: its length", Write("root.img", std::vector<std::uint8_t>(5000, 1)), MeasuredImage::Status::Ok, 5000},
      {"compressed: the declared size", Write("root.rfc", header), MeasuredImage::Status::Ok, 300u << 20},
      {"raw named without .rfc", Write("root.lzma", header), MeasuredImage::Status::Ok,
       static_cast<std::uint32_t>(header.size())},
      {"compressed, 12 bytes", Write("short.rfc", std::vector<std::uint8_t>(header.begin(), header.begin() + 12)),
       MeasuredImage::Status::TooShort, 0},
      {"compressed, empty", Write("empty.rfc", {}), MeasuredImage::Status::TooShort, 0},
      {"raw, empty", Write("empty.img", {}), MeasuredImage::Status::Ok, 0},
      {"size beyond 32 bits", Write("big.rfc", beyond32), MeasuredImage::Status::TooLarge, 0},
      {"unknown size", Write("unknown.rfc", unknownSize), MeasuredImage::Status::TooLarge, 0},
      {"missing", m_dir + "/none.img", MeasuredImage::Status::Missing, 0},
      {"2 GiB - 1", Sparse("edge.img", 0x7FFFFFFF), MeasuredImage::Status::Ok, 0x7FFFFFFFu},
      {"2 GiB", Sparse("huge.img", 0x80000000), MeasuredImage::Status::TooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeasuredImage m = MeasureImageFile(c.path, ImageRole::Partition);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.status == MeasuredImage::Status::Ok ? m.measure.size : 0, c.size);
  }
}

}  // namespace
}  // namespace cardprep
