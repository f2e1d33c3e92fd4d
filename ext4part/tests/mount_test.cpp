// Mount and Unmount with the real kit on image files.
#include <string>

#include "ext4part/mount_calls.h"
#include "ext4part/tests/test_support.h"
#include "protocol/le.h"
#include "tests/faulty_block_device.h"

namespace {

using namespace ext4test;

bool NothingMounted() {
  ext4_mount_stats stats{};
  return ext4_mount_point_stats("/", &stats) == EXT4_ERR_NOENT;
}

// Writes a small file into the mounted file system.
int PutFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  ext4_file f{};
  int rc = ext4_fopen(&f, path.c_str(), "wb");
  if (rc != EXT4_ERR_OK) return rc;
  std::size_t written = 0;
  rc = ext4_fwrite(&f, bytes.data(), bytes.size(), &written);
  const int closeRc = ext4_fclose(&f);
  return rc != EXT4_ERR_OK ? rc : closeRc;
}

std::vector<std::uint8_t> GetFile(const std::string& path) {
  ext4_file f{};
  if (ext4_fopen(&f, path.c_str(), "rb") != EXT4_ERR_OK) return {};
  std::vector<std::uint8_t> bytes(ext4_fsize(&f));
  std::size_t got = 0;
  (void)ext4_fread(&f, bytes.data(), bytes.size(), &got);
  ext4_fclose(&f);
  bytes.resize(got);
  return bytes;
}

class KitMount : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingProgress progress;
};

TEST_F(KitMount, NoFileSystemFailsAtTheMountStep) {
  const std::string image = dir.File("zero.img");
  MakeSparseFile(image, 8 * kMiB);
  auto part = OpenPartition(image);
  part->m_pProgress = &progress;
  EXPECT_FALSE(Told(part->Mount(), progress));
  ASSERT_EQ(progress.lines.size(), 1u);
  EXPECT_EQ(progress.lines[0].rfind("EXT:ext4_mount: rc = ", 0), 0u) << progress.lines[0];
  EXPECT_NE(progress.lines[0], "EXT:ext4_mount: rc = 0\r\n");
  EXPECT_EQ(progress.lines[0].substr(progress.lines[0].size() - 2), "\r\n");
  EXPECT_TRUE(NothingMounted());
  EXPECT_EQ(part->m_BlockDevIface.ph_refctr, 0u);
}

struct JournalCase {
  bool withJournal;
};

class KitMountCreated : public KitMount, public ::testing::WithParamInterface<bool> {};

// A created file system mounts (journal or not), takes a file, unmounts and
// stays clean; debugfs reads the file back.
TEST_P(KitMountCreated, MountWriteUnmountStaysClean) {
  const std::string image = dir.File("fs.img");
  ASSERT_EQ(CreateImage(image, 64 * kMiB, GetParam()), 0);
  auto part = OpenPartition(image);
  part->m_pProgress = &progress;
  ASSERT_TRUE(part->Mount().ok());
  const std::vector<std::uint8_t> data = Pattern(100000, 5);
  EXPECT_EQ(PutFile("/dir/file.bin", data), EXT4_ERR_OK);
  EXPECT_TRUE(part->Unmount().ok());
  EXPECT_TRUE(progress.lines.empty());
  EXPECT_TRUE(NothingMounted());
  EXPECT_EQ(part->m_BlockDevIface.ph_refctr, 0u);
  EXPECT_TRUE(E2fsckClean(image));
  const std::string copy = dir.File("out.bin");
  RunCommand("debugfs -R " + Quote("dump /dir/file.bin " + copy) + " " + Quote(image));
  EXPECT_EQ(ReadFile(copy), data);
}

INSTANTIATE_TEST_SUITE_P(Journal, KitMountCreated, ::testing::Bool());

// A journal that needs replaying but cannot be replayed (its superblock is
// gone): recovery fails, the mount is undone, and the next Mount starts clean.
TEST_F(KitMount, FailedRecoveryLeavesNothingMounted) {
  const std::string image = dir.File("broken.img");
  ASSERT_EQ(CreateImage(image, 16 * kMiB), 0);
  {
    // needs_recovery in the superblock, and journal block 0 wiped.
    std::vector<std::uint8_t> sb = ReadBytes(image, 1024, 1024);
    le::Put32(sb.data(), 0x60, le::Get32(sb.data(), 0x60) | EXT4_FINCOM_RECOVER);
    WriteBytes(image, 1024, sb);
    const std::uint32_t journalBlock0 = le::Get32(sb.data(), 0x10C);
    ASSERT_NE(journalBlock0, 0u);
    WriteBytes(image, std::uint64_t{journalBlock0} * 4096, std::vector<std::uint8_t>(4096, 0));
  }
  auto part = OpenPartition(image);
  part->m_pProgress = &progress;
  EXPECT_FALSE(Told(part->Mount(), progress));
  ASSERT_EQ(progress.lines.size(), 1u);
  EXPECT_EQ(progress.lines[0].rfind("EXT:ext4_recover: rc = ", 0), 0u) << progress.lines[0];
  EXPECT_TRUE(NothingMounted());
  EXPECT_EQ(part->m_BlockDevIface.ph_refctr, 0u);

  const std::string good = dir.File("good.img");
  ASSERT_EQ(CreateImage(good, 16 * kMiB), 0);
  auto next = OpenPartition(good);
  next->m_pProgress = &progress;
  EXPECT_TRUE(next->Mount().ok());
  EXPECT_TRUE(next->Unmount().ok());
}

// The failed unmount of one partition never lets the next Mount use it: the
// next partition mounts its own device and sees its own files.
class KitFailedUnmount : public KitMount, public ::testing::WithParamInterface<bool> {};

TEST_P(KitFailedUnmount, NextMountUsesItsOwnDevice) {
  const bool destroyFirst = GetParam();
  const std::string imageA = dir.File("a.img");
  const std::string imageB = dir.File("b.img");
  ASSERT_EQ(CreateImage(imageA, 16 * kMiB), 0);
  ASSERT_EQ(CreateImage(imageB, 16 * kMiB), 0);
  {
    auto b = OpenPartition(imageB);
    ASSERT_TRUE(b->Mount().ok());
    ASSERT_EQ(PutFile("/only-on-b", {1, 2, 3}), EXT4_ERR_OK);
    ASSERT_TRUE(b->Unmount().ok());
  }

  auto a = OpenPartition(imageA);
  a->m_pProgress = &progress;
  ASSERT_TRUE(a->Mount().ok());
  ASSERT_EQ(PutFile("/only-on-a", Pattern(50000, 1)), EXT4_ERR_OK);
  // The device dies once the journal is stopped, so that the kit's own
  // unmount is what fails.
  static tavrix::testing::FaultyBlockDevice dying;
  dying = tavrix::testing::FaultyBlockDevice{};
  dying.Install(a->m_BlockDevIface);
  ext4part::g_MountCalls.journal_stop = [](const char* mp) -> int {
    const int rc = ext4_journal_stop(mp);
    dying.FailWritesFromNow();
    return rc;
  };
  const bool unmounted = Told(a->Unmount(), progress);
  ext4part::g_MountCalls = ext4part::KitMountCalls();
  EXPECT_FALSE(unmounted);
  EXPECT_EQ(progress.lines, std::vector<std::string>{"EXT:Format ext4_umount: fail 5\r\n"});
  if (destroyFirst) a.reset();

  RecordingProgress progressB;
  auto b = OpenPartition(imageB);
  b->m_pProgress = &progressB;
  ASSERT_TRUE(b->Mount().ok());
  EXPECT_GT(b->m_BlockDevIface.ph_refctr, 0u);
  EXPECT_EQ(GetFile("/only-on-b"), (std::vector<std::uint8_t>{1, 2, 3}));
  ext4_stat st{};
  EXPECT_EQ(ext4_stat_path("/only-on-a", &st), EXT4_ERR_NOENT);
  EXPECT_TRUE(b->Unmount().ok());
  EXPECT_TRUE(progressB.lines.empty());
  EXPECT_TRUE(E2fsckClean(imageB));
}

INSTANTIATE_TEST_SUITE_P(FirstPartition, KitFailedUnmount, ::testing::Values(false, true),
                         [](const auto& info) -> std::string { return info.param ? "Destroyed" : "StillAlive"; });

}  // namespace
