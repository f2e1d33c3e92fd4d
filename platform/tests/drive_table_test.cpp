// The drive table: parsing, discovery, and which media count as removable.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk/tests/disk_test_support.h"
#include "platform/platform.h"
#include "platform/posix/drive_table.h"
#include "tests/service_process.h"

namespace {

namespace posix = platform::posix;
namespace fs = std::filesystem;

TEST(DriveTable, ParsesEntries) {
  std::vector<posix::DriveEntry> entries;
  std::string error;
  ASSERT_TRUE(posix::ParseDriveTable("0=/a.img,,63=/dev/sdz,7=/x=y", &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].number, 0);
  EXPECT_EQ(entries[0].path, "/a.img");
  EXPECT_EQ(entries[1].number, 63);
  EXPECT_EQ(entries[2].path, "/x=y");
  ASSERT_TRUE(posix::ParseDriveTable("", &entries, &error));
  EXPECT_TRUE(entries.empty());
}

TEST(DriveTable, BadEntriesAreNamedInTheError) {
  struct Case {
    const char* text;
    const char* entry;
  };
  for (const Case c :
       {Case{"64=/a", "\"64=/a\""}, Case{"-1=/a", "\"-1=/a\""}, Case{"x=/a", "\"x=/a\""}, Case{"1=/a,/b", "\"/b\""},
        Case{"2=", "\"2=\""}, Case{"1=/a,1=/b", "\"1=/b\""}, Case{"0100=/a", "\"0100=/a\""}}) {
    SCOPED_TRACE(c.text);
    std::vector<posix::DriveEntry> entries;
    std::string error;
    EXPECT_FALSE(posix::ParseDriveTable(c.text, &entries, &error));
    EXPECT_NE(error.find(c.entry), std::string::npos) << error;
  }
}

TEST(DriveTable, SetButEmptyNamesNoDriveUnsetDiscovers) {
  {
    const disk_testing::ScopedEnv none("TAVRIX_DRIVES", "");
    EXPECT_TRUE(posix::CurrentDriveTable().empty());
    EXPECT_FALSE(posix::DrivePath(0));
  }
  {
    // A table that does not parse names nothing rather than something else.
    const disk_testing::ScopedEnv bad("TAVRIX_DRIVES", "0=/a,99=/b");
    EXPECT_TRUE(posix::CurrentDriveTable().empty());
  }
  const disk_testing::ScopedEnv table("TAVRIX_DRIVES", "5=/some/card.img");
  EXPECT_EQ(posix::DrivePath(5).value_or(""), "/some/card.img");
  EXPECT_FALSE(posix::DrivePath(4));
}

// A made-up /sys with the devices a machine may have.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"sdb", "sda", "mmcblk0", "nvme0n1", "loop0", "loop12", "ram0", "zram0", "dm-0", "md127", "sr0"}) {
      AddDisk(name, std::string(name) == "sdb" ? "1" : "0");
    }
  }
  void TearDown() override { tavrix::testing::RemoveTree(m_root); }

  void AddDisk(const std::string& name, const std::string& removable) {
    fs::create_directories(m_root + "/block/" + name);
    std::ofstream(m_root + "/block/" + name + "/removable") << removable << "\n";
  }
  // Points the device number of `fd` at a disk (or a partition of it).
  void Link(int fd, const std::string& target) {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    fs::create_directories(m_root + "/dev/block");
    fs::create_directory_symlink(
        target, m_root + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  }

  std::string m_root = tavrix::testing::MakeTempDir();
};

TEST_F(FakeSysfs, DiscoveryListsWholeDisksInNameOrder) {
  const std::vector<posix::DriveEntry> drives = posix::DiscoverDrives(m_root);
  std::vector<std::string> paths;
  for (const auto& d : drives) paths.push_back(std::to_string(d.number) + "=" + d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"0=/dev/mmcblk0", "1=/dev/nvme0n1", "2=/dev/sda", "3=/dev/sdb"}));
}

TEST_F(FakeSysfs, DiscoveryStopsAtDrive63) {
  for (int i = 0; i < 70; ++i) AddDisk("sdx" + std::to_string(100 + i), "1");
  const auto drives = posix::DiscoverDrives(m_root);
  ASSERT_EQ(drives.size(), 64u);
  EXPECT_EQ(drives.back().number, 63);
}

// The first block device of this machine, opened read-only (never written).
int AnyBlockDevice() {
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) return -1;
  int fd = -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    fd = open(("/dev/" + std::string(e->d_name)).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  closedir(dir);
  return fd;
}

TEST_F(FakeSysfs, BlockDevicesAreRemovablePerSysfs) {
  const int fd = AnyBlockDevice();
  if (fd < 0) GTEST_SKIP() << "no block device to open here";
  struct Case {
    std::string target;
    bool removable;
  };
  // A bound loop device is taken (it is in the table only when named there);
  // an unbound one, or a fixed disk named in the table, is not.
  fs::create_directories(m_root + "/block/loop0/loop");
  std::ofstream(m_root + "/block/loop0/loop/backing_file") << "/some/card.img\n";
  for (const Case& c : {Case{m_root + "/block/sda", false}, Case{m_root + "/block/sdb", true},
                        Case{m_root + "/block/mmcblk0", true}, Case{m_root + "/block/nvme0n1", false},
                        Case{m_root + "/block/loop0", true}, Case{m_root + "/block/loop12", false}}) {
    SCOPED_TRACE(c.target);
    fs::remove_all(m_root + "/dev");
    Link(fd, c.target);
    EXPECT_EQ(posix::IsRemovableMedium(fd, m_root), c.removable);
  }
  // A partition counts as its disk.
  fs::create_directories(m_root + "/block/sdb/sdb1");
  std::ofstream(m_root + "/block/sdb/sdb1/partition") << "1\n";
  std::ofstream(m_root + "/block/sdb/sdb1/removable") << "0\n";
  fs::remove_all(m_root + "/dev");
  Link(fd, m_root + "/block/sdb/sdb1");
  EXPECT_TRUE(posix::IsRemovableMedium(fd, m_root));
  // Unknown to sysfs: not removable.
  fs::remove_all(m_root + "/dev");
  EXPECT_FALSE(posix::IsRemovableMedium(fd, m_root));
  close(fd);
}

TEST(RemovableMedium, FilesAreOtherThingsAreNot) {
  const std::string dir = tavrix::testing::MakeTempDir();
  ASSERT_TRUE(disk_testing::MakeSparseFile(dir + "/card.img", 1 << 20));
  const int file = open((dir + "/card.img").c_str(), O_RDONLY);
  const int null = open("/dev/null", O_RDONLY);
  const int folder = open(dir.c_str(), O_RDONLY);
  EXPECT_TRUE(posix::IsRemovableMedium(file));
  EXPECT_FALSE(posix::IsRemovableMedium(null));
  EXPECT_FALSE(posix::IsRemovableMedium(folder));
  close(file);
  close(null);
  close(folder);
  // Never opened for writing.
  EXPECT_LT(posix::OpenRemovableForIo("/dev/null"), 0);
  const int io = posix::OpenRemovableForIo(dir + "/card.img");
  EXPECT_GE(io, 0);
  if (io >= 0) platform::Close(io);
  tavrix::testing::RemoveTree(dir);
}

TEST(ConfigureDrives, CommandLineEntriesReplaceTheEnvironment) {
  const std::string dir = tavrix::testing::MakeTempDir();
  ASSERT_TRUE(disk_testing::MakeSparseFile(dir + "/a.img", 4096));
  const disk_testing::ScopedEnv table("TAVRIX_DRIVES", "0=/nowhere");
  std::string error;
  ASSERT_TRUE(platform::ConfigureDrives({"3=" + dir + "/a.img"}, &error)) << error;
  EXPECT_EQ(std::string(getenv("TAVRIX_DRIVES")), "3=" + dir + "/a.img");
  tavrix::testing::RemoveTree(dir);
}

TEST(ConfigureDrives, StartUpErrorsNameTheEntry) {
  const std::string dir = tavrix::testing::MakeTempDir();
  ASSERT_TRUE(disk_testing::MakeSparseFile(dir + "/a.img", 4096));
  struct Case {
    std::string environment;
    std::vector<std::string> commandLine;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"0=" + dir + "/missing.img", {}, "0=" + dir + "/missing.img"},
      {"64=" + dir + "/a.img", {}, "64=" + dir + "/a.img"},
      {"", {"1=" + dir + "/a.img", "99=" + dir + "/a.img"}, "99=" + dir + "/a.img"},
      {"", {"1=" + dir + "/a,b.img"}, "1=" + dir + "/a,b.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const disk_testing::ScopedEnv table("TAVRIX_DRIVES", c.environment);
    std::string error;
    EXPECT_FALSE(platform::ConfigureDrives(c.commandLine, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
  tavrix::testing::RemoveTree(dir);
}

}  // namespace
