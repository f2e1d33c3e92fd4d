// Mount and Unmount against a scripted kit: the calls in their order with
// their arguments, every failure row with its log line, and the mount point
// left behind by a failed unmount.
#include <map>
#include <string>
#include <vector>

#include "ext4part/mount_calls.h"
#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

// A kit stand-in.  Its mount opens the registered device; with
// `mountKeepsStalePoint` a mount point that is still in use makes a mount
// report success without opening anything, and a failed unmount keeps the
// mount point, as some kits do.
struct FakeKit {
  std::vector<std::string> calls;
  std::map<std::string, int> results;  // call name -> forced result
  ext4_blockdev* registered = nullptr;
  ext4_blockdev* mounted = nullptr;
  int umountFailures = 0;      // the next N unmounts fail and keep the mount point
  bool umountFlushes = false;  // unmount writes one block first (fails when the device does)
  std::string replayDamage;    // what recover found damaged in the log
  std::uint16_t state = EXT4_SUPERBLOCK_STATE_VALID_FS;  // s_state the mount found

  int Result(const std::string& name) const {
    const auto it = results.find(name);
    return it == results.end() ? EXT4_ERR_OK : it->second;
  }
};

FakeKit* g_kit = nullptr;

std::string Bool(bool b) { return b ? "1" : "0"; }

ext4part::MountCalls FakeCalls() {
  ext4part::MountCalls c{};
  c.device_unregister_all = []() -> int {
    g_kit->calls.push_back("unregister_all");
    g_kit->registered = nullptr;
    return EXT4_ERR_OK;
  };
  c.device_register = [](ext4_blockdev* bdev, const char* name) -> int {
    g_kit->calls.push_back(std::string("register ") + name);
    const int rc = g_kit->Result("register");
    if (rc == EXT4_ERR_OK) g_kit->registered = bdev;
    return rc;
  };
  c.mount = [](const char* dev, const char* mp, bool ro) -> int {
    g_kit->calls.push_back(std::string("mount ") + dev + " " + mp + " " + Bool(ro));
    const int rc = g_kit->Result("mount");
    if (rc != EXT4_ERR_OK) return rc;
    if (g_kit->mounted != nullptr) return EXT4_ERR_OK;  // the stale point "succeeds"
    g_kit->registered->bdif->ph_refctr++;
    g_kit->mounted = g_kit->registered;
    return EXT4_ERR_OK;
  };
  c.recover = [](const char* mp) -> int {
    g_kit->calls.push_back(std::string("recover ") + mp);
    return g_kit->Result("recover");
  };
  c.journal_start = [](const char* mp) -> int {
    g_kit->calls.push_back(std::string("journal_start ") + mp);
    return g_kit->Result("journal_start");
  };
  c.journal_stop = [](const char* mp) -> int {
    g_kit->calls.push_back(std::string("journal_stop ") + mp);
    return g_kit->Result("journal_stop");
  };
  c.umount = [](const char* mp) -> int {
    g_kit->calls.push_back(std::string("umount ") + mp);
    ext4_blockdev* bdev = g_kit->mounted;
    if (bdev == nullptr) return EXT4_ERR_NOENT;
    if (g_kit->umountFailures > 0) {
      g_kit->umountFailures--;
      return EXT4_ERR_IO;
    }
    if (g_kit->umountFlushes) {
      std::uint8_t sector[512] = {};
      if (bdev->bdif->bwrite(bdev, sector, 0, 1) != EXT4_ERR_OK) return EXT4_ERR_IO;
    }
    bdev->bdif->ph_refctr--;
    g_kit->mounted = nullptr;
    return EXT4_ERR_OK;
  };
  c.last_replay_damage = []() -> const char* { return g_kit->replayDamage.c_str(); };
  c.stats = [](const char*, ext4_mount_stats* stats) -> int {
    *stats = ext4_mount_stats{};
    stats->state = g_kit->state;
    return EXT4_ERR_OK;
  };
  c.cache_write_back = [](const char* path, bool on) -> int {
    g_kit->calls.push_back(std::string("write_back ") + path + " " + Bool(on));
    return EXT4_ERR_OK;
  };
  return c;
}

class MountCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_kit = &kit;
    ext4part::g_MountCalls = FakeCalls();
  }
  void TearDown() override {
    ext4part::g_MountCalls = ext4part::KitMountCalls();
    g_kit = nullptr;
  }
  // A partition of a small image that the fake kit "mounts".
  std::unique_ptr<CExt3Partition> NewPartition(RecordingProgress* progress) {
    const std::string image = dir.File("p" + std::to_string(++images) + ".img");
    MakeSparseFile(image, kMiB);
    auto part = OpenPartition(image);
    part->m_pProgress = progress;
    return part;
  }
  TempDir dir;
  FakeKit kit;
  int images = 0;
};

const std::vector<std::string> kMountCalls = {
    "unregister_all", "register ext3_fs", "mount ext3_fs / 0", "recover /", "journal_start /", "write_back / 1",
};

TEST_F(MountCalls, MountCallsTheKitInOrder) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  EXPECT_TRUE(part->Mount().ok());
  EXPECT_EQ(kit.calls, kMountCalls);
  EXPECT_TRUE(progress.lines.empty());
  EXPECT_EQ(kit.mounted, &part->m_BlockDev);
}

TEST_F(MountCalls, MountDescribesTheBoundPartition) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  part->m_nLength = 3 * 512 + 17;  // bound again after construction
  ASSERT_TRUE(part->Mount().ok());
  EXPECT_EQ(part->m_BlockDevIface.ph_bcnt, 3u);
  EXPECT_EQ(part->m_BlockDev.part_size, 3u * 512 + 17);
}

TEST_F(MountCalls, NoJournalIsNoFailure) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  kit.results["recover"] = EXT4_ERR_NOTSUP;
  EXPECT_TRUE(part->Mount().ok());
  EXPECT_EQ(kit.calls, kMountCalls);
  EXPECT_TRUE(progress.lines.empty());
}

// A damaged log or a file system with recorded errors is mounted, as Linux
// mounts it, and the user is told that a full check is due.
struct CheckDue {
  const char* name;
  const char* damage;
  std::uint16_t state;
  std::vector<std::string> lines;
};

class CheckDueMounts : public MountCalls, public ::testing::WithParamInterface<CheckDue> {};

TEST_P(CheckDueMounts, MountedWithAWarning) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  kit.replayDamage = GetParam().damage;
  kit.state = GetParam().state;
  EXPECT_TRUE(part->Mount().ok());
  EXPECT_EQ(kit.calls, kMountCalls);
  EXPECT_EQ(progress.lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    States, CheckDueMounts,
    ::testing::Values(
        CheckDue{"clean", "", EXT4_SUPERBLOCK_STATE_VALID_FS, {}},
        CheckDue{"damaged_log",
                 "journal transaction 7 is damaged",
                 EXT4_SUPERBLOCK_STATE_VALID_FS | EXT4_SUPERBLOCK_STATE_ERROR_FS,
                 {"EXT:journal transaction 7 is damaged\r\n"}},
        CheckDue{"recorded_errors",
                 "",
                 EXT4_SUPERBLOCK_STATE_VALID_FS | EXT4_SUPERBLOCK_STATE_ERROR_FS,
                 {"EXT:the file system recorded errors; a full check (e2fsck -f) is due\r\n"}}),
    [](const auto& i) { return std::string(i.param.name); });

struct MountFailure {
  const char* call;
  int rc;
  const char* line;
  std::vector<std::string> calls;
};

class MountFailures : public MountCalls, public ::testing::WithParamInterface<MountFailure> {};

TEST_P(MountFailures, LogsStopsAndLeavesNothingMounted) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  kit.results[GetParam().call] = GetParam().rc;
  EXPECT_FALSE(Told(part->Mount(), progress));
  EXPECT_EQ(progress.lines, std::vector<std::string>{GetParam().line});
  EXPECT_EQ(kit.calls, GetParam().calls);
  EXPECT_EQ(kit.mounted, nullptr);
  EXPECT_EQ(part->m_BlockDevIface.ph_refctr, 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, MountFailures,
                         ::testing::Values(MountFailure{"register",
                                                        EXT4_ERR_EXIST,
                                                        "EXT:ext4_device_register: rc = 17\r\n",
                                                        {"unregister_all", "register ext3_fs"}},
                                           MountFailure{"mount",
                                                        EXT4_ERR_IO,
                                                        "EXT:ext4_mount: rc = 5\r\n",
                                                        {"unregister_all", "register ext3_fs", "mount ext3_fs / 0"}},
                                           MountFailure{"mount",
                                                        -3,
                                                        "EXT:ext4_mount: rc = -3\r\n",
                                                        {"unregister_all", "register ext3_fs", "mount ext3_fs / 0"}},
                                           MountFailure{"recover",
                                                        EXT4_ERR_ROFS,
                                                        "EXT:ext4_recover: rc = 30\r\n",
                                                        {"unregister_all", "register ext3_fs", "mount ext3_fs / 0",
                                                         "recover /", "umount /"}},
                                           MountFailure{"journal_start",
                                                        EXT4_ERR_NOMEM,
                                                        "EXT:ext4_journal_start: rc = 12\r\n",
                                                        {"unregister_all", "register ext3_fs", "mount ext3_fs / 0",
                                                         "recover /", "journal_start /", "umount /"}}));

struct UnmountCase {
  int journalStop;
  int umount;
  bool result;
  std::vector<std::string> lines;
};

class UnmountResults : public MountCalls, public ::testing::WithParamInterface<UnmountCase> {};

TEST_P(UnmountResults, OnlyTheUnmountDecides) {
  RecordingProgress progress;
  auto part = NewPartition(&progress);
  ASSERT_TRUE(part->Mount().ok());
  kit.calls.clear();
  kit.results["journal_stop"] = GetParam().journalStop;
  if (GetParam().umount != EXT4_ERR_OK) kit.umountFailures = 1;
  EXPECT_EQ(Told(part->Unmount(), progress), GetParam().result);
  EXPECT_EQ(kit.calls, (std::vector<std::string>{"write_back / 0", "journal_stop /", "umount /"}));
  EXPECT_EQ(progress.lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Results, UnmountResults,
    ::testing::Values(UnmountCase{EXT4_ERR_OK, EXT4_ERR_OK, true, {}},
                      UnmountCase{EXT4_ERR_IO, EXT4_ERR_OK, true, {"EXT:Format ext4_journal_stop: fail 5\r\n"}},
                      UnmountCase{EXT4_ERR_OK, EXT4_ERR_IO, false, {"EXT:Format ext4_umount: fail 5\r\n"}},
                      UnmountCase{
                          EXT4_ERR_NOSPC,
                          EXT4_ERR_IO,
                          false,
                          {"EXT:Format ext4_journal_stop: fail 28\r\n", "EXT:Format ext4_umount: fail 5\r\n"}}));

// A kit whose failed unmount keeps "/" and whose mount of a taken point
// reports success: the next Mount releases the old point and mounts its own
// device.
TEST_F(MountCalls, MountReleasesAPointLeftByAFailedUnmount) {
  RecordingProgress progressA;
  RecordingProgress progressB;
  auto a = NewPartition(&progressA);
  auto b = NewPartition(&progressB);
  ASSERT_TRUE(a->Mount().ok());
  kit.umountFailures = 1;
  ASSERT_FALSE(a->Unmount().ok());
  ASSERT_EQ(kit.mounted, &a->m_BlockDev);
  kit.calls.clear();
  EXPECT_TRUE(b->Mount().ok());
  EXPECT_EQ(kit.mounted, &b->m_BlockDev);
  EXPECT_EQ(a->m_BlockDevIface.ph_refctr, 0u);
  std::vector<std::string> expected = {"umount /"};
  expected.insert(expected.end(), kMountCalls.begin(), kMountCalls.end());
  EXPECT_EQ(kit.calls, expected);
  EXPECT_TRUE(b->Unmount().ok());
}

// The old device now fails its writes: the point is released with them
// discarded, and the old partition gets its own callbacks back.
TEST_F(MountCalls, ReleaseDiscardsWhatAFailingDeviceCannotTake) {
  RecordingProgress progressA;
  RecordingProgress progressB;
  auto a = NewPartition(&progressA);
  auto b = NewPartition(&progressB);
  ASSERT_TRUE(a->Mount().ok());
  kit.umountFlushes = true;
  const auto failing = [](ext4_blockdev*, const void*, std::uint64_t, std::uint32_t) -> int { return EXT4_ERR_IO; };
  a->m_BlockDevIface.bwrite = failing;
  ASSERT_FALSE(Told(a->Unmount(), progressA));
  EXPECT_EQ(progressA.lines, std::vector<std::string>{"EXT:Format ext4_umount: fail 5\r\n"});
  kit.calls.clear();
  EXPECT_TRUE(b->Mount().ok());
  EXPECT_EQ(kit.mounted, &b->m_BlockDev);
  EXPECT_EQ(a->m_BlockDevIface.bwrite, failing);
  EXPECT_EQ(kit.calls.front(), "umount /");
  EXPECT_EQ(kit.calls[1], "umount /");
  EXPECT_TRUE(b->Unmount().ok());
}

// Destroying the partition of a failed unmount releases its mount point
// while the device still exists.
TEST_F(MountCalls, DestroyingThePartitionReleasesItsPoint) {
  RecordingProgress progressA;
  RecordingProgress progressB;
  auto a = NewPartition(&progressA);
  ASSERT_TRUE(a->Mount().ok());
  kit.umountFailures = 1;
  ASSERT_FALSE(a->Unmount().ok());
  a.reset();
  EXPECT_EQ(kit.mounted, nullptr);
  auto b = NewPartition(&progressB);
  EXPECT_TRUE(b->Mount().ok());
  EXPECT_EQ(kit.mounted, &b->m_BlockDev);
  EXPECT_TRUE(b->Unmount().ok());
}

// A point that cannot be released at all: Mount fails rather than reporting
// a mount of a device it never opened.
TEST_F(MountCalls, UnreleasablePointMakesMountFail) {
  RecordingProgress progressA;
  RecordingProgress progressB;
  auto a = NewPartition(&progressA);
  auto b = NewPartition(&progressB);
  ASSERT_TRUE(a->Mount().ok());
  kit.umountFailures = 1000;
  ASSERT_FALSE(a->Unmount().ok());
  EXPECT_FALSE(Told(b->Mount(), progressB));
  EXPECT_EQ(progressB.lines, std::vector<std::string>{"EXT:ext4_mount: rc = 16\r\n"});
  EXPECT_EQ(kit.mounted, &a->m_BlockDev);
  EXPECT_EQ(b->m_BlockDevIface.ph_refctr, 0u);
  // Once the old point can go, mounting works again.
  kit.umountFailures = 0;
  progressB.lines.clear();
  EXPECT_TRUE(b->Mount().ok());
  EXPECT_EQ(kit.mounted, &b->m_BlockDev);
  EXPECT_TRUE(b->Unmount().ok());
}

}  // namespace
