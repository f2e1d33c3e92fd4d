// CopyToDisk replacing a file on a card whose device stops at one of its flushes
// (every one in turn): the power cut loses what was not flushed, the killed service
// leaves all of it (the page cache of an image file keeps it). After the replay, by
// e2fsck or by the next mount, the file system is clean and the replaced file is
// wholly one of its versions, never a mix of the two or another file's data; a new
// file is absent or whole. A replacement too large for the card fails and is dropped:
// the file is then wholly old at every crash, and after the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "ext4part/mount_calls.h"
#include "ext4part/tests/test_support.h"
#include "protocol/copy_list_record.h"
#include "tests/faulty_block_device.h"

namespace {

using namespace ext4test;

// The device below the partition: every write is logged with what it overwrote until
// the next flush; flush number `dieAtFlush` fails and the device is gone from then on.
using DyingDevice = tavrix::testing::FaultyBlockDevice;

DyingDevice* g_device = nullptr;

// The partition's Mount sets up its device interface afresh; the dying device takes
// its place when the partition registers it with the kit.
int RegisterDyingDevice(ext4_blockdev* bdev, const char* name) {
  g_device->Install(*bdev->bdif);
  return ext4_device_register(bdev, name);
}

// Mount and Unmount of partitions over the dying device, for the life of the object.
struct DyingDeviceScope {
  explicit DyingDeviceScope(DyingDevice* device) {
    g_device = device;
    g_device->keepUnflushed = true;
    ext4part::g_MountCalls.device_register = &RegisterDyingDevice;
  }
  ~DyingDeviceScope() {
    ext4part::g_MountCalls = ext4part::KitMountCalls();
    g_device = nullptr;
  }
};

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

void WriteCopyList(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<std::uint8_t> bytes(records.size() * kCopyListRecordSize);
  for (std::size_t i = 0; i < records.size(); ++i)
    ASSERT_TRUE(EncodeCopyListRecord(
        records[i].first, records[i].second,
        std::span<std::uint8_t, kCopyListRecordSize>(bytes.data() + i * kCopyListRecordSize, kCopyListRecordSize)));
  WriteFile(path, bytes);
}

// A file as debugfs reads it; "(missing)" when it does not exist.
std::string Ext4File(const TempDir& dir, const std::string& image, const std::string& path) {
  const std::string out = dir.File("dumped");
  RunCommand("rm -f " + Quote(out) + "; debugfs -R " + Quote("dump " + path + " " + out) + " " + Quote(image));
  std::ifstream in(out, std::ios::binary | std::ios::ate);
  if (!in) return "(missing)";
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Case {
  const char* name;
  bool newFileToo;     // a new file that may take the space the replacement freed
  bool keepUnflushed;  // killed service (true) or power cut (false)
  bool tooBig = false;  // the replacement does not fit beside the old file
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplacedFileAfterACrash : public ::testing::TestWithParam<Case> {};

// The reproductions: a 5,000,000-byte /a.bin (with indirect blocks) replaced by a
// 10,000-byte file followed by a new 3 MB /new.bin, or replaced by the 3 MB file.
TEST_P(ReplacedFileAfterACrash, IsWhollyOneOfItsVersions) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string pristine = dir.File("pristine.img"), image = dir.File("card.img"), kit = dir.File("kit.img");
  ASSERT_EQ(CreateImage(pristine, 64 * kMiB), 0);
  const std::string oldA = Bytes(Pattern(5000000, 1)), shortA = Bytes(Pattern(10000, 2)),
                    big = Bytes(Pattern(3000000, 3));
  WriteFile(dir.File("old"), std::vector<std::uint8_t>(oldA.begin(), oldA.end()));
  WriteFile(dir.File("short"), std::vector<std::uint8_t>(shortA.begin(), shortA.end()));
  WriteFile(dir.File("big"), std::vector<std::uint8_t>(big.begin(), big.end()));
  // More than the whole card: the copy fills it before it fails.
  RunCommand("head -c " + std::to_string(70 * kMiB) + " /dev/urandom > " + Quote(dir.File("huge")));
  WriteCopyList(dir.File("before"), {{dir.File("old"), "/a.bin"}});
  if (c.tooBig)
    WriteCopyList(dir.File("work"), {{dir.File("huge"), "/a.bin"}});
  else if (c.newFileToo)
    WriteCopyList(dir.File("work"), {{dir.File("short"), "/a.bin"}, {dir.File("big"), "/new.bin"}});
  else
    WriteCopyList(dir.File("work"), {{dir.File("big"), "/a.bin"}});
  {
    auto part = OpenPartition(pristine);
    RecordingProgress progress;
    part->m_pProgress = &progress;
    ASSERT_TRUE(Ext4Commands(*part).CopyToDisk(dir.File("before").c_str()).ok());
  }
  const std::string newA = c.tooBig ? oldA : c.newFileToo ? shortA : big;

  // The flushes of the whole copy, then a crash at each of them.
  long flushes = 0;
  for (long k = -1; k < flushes; ++k) {
    SCOPED_TRACE("the device stops at flush " + std::to_string(k) + " of " + std::to_string(flushes));
    RunCommand("cp --sparse=always " + Quote(pristine) + " " + Quote(image));
    DyingDevice device;
    device.dieAtFlush = k < 0 ? DyingDevice::kNever : static_cast<std::uint64_t>(k);
    bool copied = false;
    {
      DyingDeviceScope scope(&device);
      auto part = OpenPartition(image);
      RecordingProgress progress;
      part->m_pProgress = &progress;
      copied = Ext4Commands(*part).CopyToDisk(dir.File("work").c_str()).ok();
    }
    if (k < 0) {
      ASSERT_EQ(copied, !c.tooBig);
      flushes = static_cast<long>(device.flushes);
      ASSERT_GT(flushes, 2);
      ASSERT_TRUE(E2fsckClean(image));
      ASSERT_TRUE(Ext4File(dir, image, "/a.bin") == newA);
      continue;
    }
    EXPECT_FALSE(copied);
    if (!c.keepUnflushed) {
      for (auto it = device.unflushed.rbegin(); it != device.unflushed.rend(); ++it)
        WriteBytes(image, it->sector * 512, it->before);
    }
    RunCommand("cp --sparse=always " + Quote(image) + " " + Quote(kit));

    const CommandResult fix = RunCommand("e2fsck -fy " + Quote(image));
    EXPECT_LE(fix.status, 1) << fix.output;
    EXPECT_TRUE(E2fsckClean(image));
    {
      auto part = OpenPartition(kit);
      RecordingProgress progress;
      part->m_pProgress = &progress;
      ASSERT_TRUE(part->Mount().ok());
      EXPECT_TRUE(part->Unmount().ok());
    }
    EXPECT_TRUE(E2fsckClean(kit));
    for (const std::string& replayed : {image, kit}) {
      const std::string a = Ext4File(dir, replayed, "/a.bin");
      EXPECT_TRUE(a == oldA || a == newA) << replayed << ": /a.bin is neither version (" << a.size() << " bytes)";
      if (c.newFileToo) {
        const std::string n = Ext4File(dir, replayed, "/new.bin");
        EXPECT_TRUE(n == "(missing)" || n == big)
            << replayed << ": /new.bin is neither absent nor whole (" << n.size() << " bytes)";
      }
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Reproductions, ReplacedFileAfterACrash,
                         ::testing::Values(Case{"ShortThenNewFilePowerCut", true, false},
                                           Case{"ShortThenNewFileKilled", true, true},
                                           Case{"ShorterPowerCut", false, false}, Case{"ShorterKilled", false, true},
                                           Case{"TooBigPowerCut", false, false, true},
                                           Case{"TooBigKilled", false, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
