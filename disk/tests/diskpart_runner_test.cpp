// The partitioning-script runner: letter lines, the script file and its
// removal, with the tool and the pause replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "disk/diskpart_runner.h"
#include "disk/physical_drive.h"
#include "disk/tests/disk_test_support.h"
#include "disk/tests/fake_volumes.h"
#include "tests/service_process.h"

namespace {

using disk_testing::FakeVolumes;
using disk_testing::ScopedVolumes;

constexpr std::uint64_t kPartition2 = 133120ull * 512;
constexpr std::uint64_t kPartition3 = 198656ull * 512;

TEST(FormatScript, FillsTheDriveAndTheLetterLines) {
  EXPECT_EQ(FormatScript("select disk %d\r\n%sexit\r\n", 2, "remove letter = E noerr\r\n").value_or("?"),
            "select disk 2\r\nremove letter = E noerr\r\nexit\r\n");
  EXPECT_EQ(FormatScript("select disk %d\r\n%sclean 100%%\r\n", -1, "").value_or("?"),
            "select disk -1\r\nclean 100%\r\n");
}

TEST(FormatScript, RefusesOtherConversionsAndOverlongScripts) {
  for (const char* bad : {"select disk %d\r\n", "%s%d", "select disk %d %s %s", "select disk %d\r\n%s%n",
                          "select disk %x\r\n%s", "%d%s%", "%d%s%08d"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FormatScript(bad, 1, "x"));
  }
  const std::string fits = "%d%s" + std::string(4094, 'x');  // 4095 characters with drive 1
  EXPECT_TRUE(FormatScript(fits, 1, ""));
  EXPECT_FALSE(FormatScript(fits, 10, ""));
  EXPECT_FALSE(FormatScript("%d%s", 1, std::string(4095, 'y')));
}

class RunDiskpartTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void SetUp() override {
    SetDiskpartHooks({[this](const std::string& path) {
                        ++m_runs;
                        m_path = path;
                        std::ifstream in(path, std::ios::binary);
                        std::stringstream s;
                        s << in.rdbuf();
                        m_script = s.str();
                        struct stat st {};
                        m_mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
                        return m_startable;
                      },
                      [this](std::uint32_t ms) { m_slept += ms; }});
    m_drive.m_nDrive = 2;
    m_drive.m_Info = DriveInfo{};
    m_drive.m_Info.Letter.fill(-1);
    m_drive.m_Info.Offset[2] = kPartition2;
    m_drive.m_Info.Offset[3] = kPartition3;
  }
  void TearDown() override {
    SetDiskpartHooks({});
    m_drive.m_nDrive = -1;
    m_drive.m_Info = DriveInfo{};
    tavrix::testing::RemoveTree(m_dir);
  }
  std::string ScriptFile() const { return m_dir + "/formatdata"; }

  std::string m_dir = tavrix::testing::MakeTempDir();
  disk_testing::ScopedEnv m_tmp{"TMPDIR", m_dir};
  int m_runs = 0;
  std::string m_path;
  std::string m_script;
  unsigned m_mode = 0;
  std::uint32_t m_slept = 0;
  bool m_startable = true;
};

TEST_F(RunDiskpartTest, ClosingStepRemovesTheLettersOfPartitions2And3) {
  FakeVolumes volumes({{'C', {{0, 1 << 20}}, ""}, {'E', {{2, kPartition2}}, ""}, {'G', {{2, kPartition3}}, ""}});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 1), 1);
  EXPECT_EQ(m_runs, 1);
  EXPECT_EQ(m_path, ScriptFile());
  EXPECT_EQ(m_script, "select disk 2\r\nremove letter = E noerr\r\nremove letter = G noerr\r\nexit\r\n");
  EXPECT_EQ(m_mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(ScriptFile()));
  EXPECT_EQ(m_slept, 1000u);
}

TEST_F(RunDiskpartTest, OnlyPartition3HasALetter) {
  FakeVolumes volumes({{'F', {{2, kPartition3}}, ""}});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 1), 1);
  EXPECT_EQ(m_script, "select disk 2\r\nremove letter = F noerr\r\nexit\r\n");
}

TEST_F(RunDiskpartTest, NeitherPartitionHasALetterNothingIsWrittenOrRun) {
  FakeVolumes volumes({{'E', {{3, kPartition2}}, ""}});  // another disk
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 1), 1);
  EXPECT_EQ(m_runs, 0);
  EXPECT_EQ(m_slept, 0u);
  EXPECT_FALSE(std::filesystem::exists(ScriptFile()));
}

TEST_F(RunDiskpartTest, RemoveMode0UsesTheWholeDriveLetter) {
  FakeVolumes volumes({});
  ScopedVolumes scope(&volumes);
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sclean\r\nexit\r\n", 0), 1);
  EXPECT_EQ(m_script, "select disk 2\r\nclean\r\nexit\r\n");
  m_drive.m_Info.Letter[0] = 'K' - 'A';
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sclean\r\nexit\r\n", 0), 1);
  EXPECT_EQ(m_script, "select disk 2\r\nremove letter = K noerr\r\nclean\r\nexit\r\n");
  EXPECT_EQ(m_runs, 2);
  EXPECT_FALSE(std::filesystem::exists(ScriptFile()));
}

TEST_F(RunDiskpartTest, AToolThatDoesNotStartStillCountsAndTheFileGoes) {
  m_startable = false;
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 0), 1);
  EXPECT_EQ(m_runs, 1);
  EXPECT_FALSE(std::filesystem::exists(ScriptFile()));
  EXPECT_EQ(m_slept, 1000u);
}

TEST_F(RunDiskpartTest, AnEarlierScriptFileIsReplaced) {
  std::ofstream(ScriptFile()) << "select disk 9\r\nclean\r\n";
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 0), 1);
  EXPECT_EQ(m_script, "select disk 2\r\nexit\r\n");
}

TEST_F(RunDiskpartTest, ALinkInThePlaceOfTheScriptIsNotFollowed) {
  const std::string victim = m_dir + "/victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, ScriptFile());
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 0), 1);
  EXPECT_EQ(m_script, "select disk 2\r\nexit\r\n");
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(RunDiskpartTest, AScriptThatCannotBeWrittenGivesZero) {
  // A folder in the file's place cannot be replaced by a file.
  std::filesystem::create_directories(ScriptFile() + "/busy");
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sexit\r\n", 0), 0);
  EXPECT_EQ(m_runs, 0);
  EXPECT_EQ(m_slept, 0u);
}

TEST_F(RunDiskpartTest, AnUnusableTemplateGivesZeroAndRunsNothing) {
  EXPECT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%s%s", 0), 0);
  EXPECT_EQ(RunDiskpart(m_drive, ("select disk %d\r\n%s" + std::string(5000, 'x')).c_str(), 0), 0);
  EXPECT_EQ(m_runs, 0);
  EXPECT_FALSE(std::filesystem::exists(ScriptFile()));
}

}  // namespace
