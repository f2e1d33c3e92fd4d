// A card is held against every other program under all its names: readers
// share it with readers, a writer has it alone, an image file and a loop
// device over it are one card, and a mounted card is not held at all.  The
// service's drive open (OpenRemovableForIo, CPhysicalDrive) and the tools'
// hold (HoldCard) keep each other out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "disk/physical_drive.h"
#include "disk/tests/disk_test_support.h"
#include "platform/platform.h"
#include "platform/posix/drive_table.h"
#include "tests/loop_device.h"
#include "tests/recording_progress.h"
#include "tests/service_process.h"

namespace {

namespace posix = platform::posix;
using platform::CardRefusal;
using platform::CardUse;
using Reason = platform::CardRefusal::Reason;
using disk_testing::ScopedEnv;
using tavrix::testing::LoopDevice;
using tavrix::testing::ReadOnlyMount;
using tavrix::testing::RecordingProgress;

constexpr std::uint64_t kMiB = 1 << 20;

const std::string kSelf = "pid " + std::to_string(::getpid());

// One hold, let go when it goes out of scope.
class Held {
 public:
  explicit Held(platform::Handle h) : m_handle(h) {}
  ~Held() { platform::Close(m_handle); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool Ok() const { return platform::IsValid(m_handle); }

 private:
  platform::Handle m_handle;
};

// The service's own open of a drive, as another service would hold it.
platform::Handle ServiceOpen(const std::string& path) {
  return static_cast<platform::Handle>(posix::OpenRemovableForIo(path));
}

platform::Handle ToolHold(const std::string& path, CardUse use, CardRefusal* refusal) {
  return platform::HoldCard(path, use, refusal);
}

const char* Name(CardUse use) { return use == CardUse::Write ? "writer" : "reader"; }

class CardHoldTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void SetUp() override {
    ASSERT_TRUE(disk_testing::MakeSparseFile(m_card, 16 * kMiB));
    m_drive.m_pProgress = &m_log;
  }
  void TearDown() override {
    m_drive.Close();
    m_drive.m_pProgress = &m_drive.m_IdleProgress;
  }
  ~CardHoldTest() override { tavrix::testing::RemoveTree(m_dir); }

  // A second holder that must be refused, named as the test expects.
  static void ExpectRefused(const std::string& path, CardUse use, const std::string& heldName) {
    SCOPED_TRACE(std::string(Name(use)) + " of " + path);
    CardRefusal refusal;
    const Held second(ToolHold(path, use, &refusal));
    EXPECT_FALSE(second.Ok());
    EXPECT_EQ(refusal.reason, Reason::InUse);
    EXPECT_EQ(refusal.name, heldName);
  }
  static void ExpectHeld(const std::string& path, CardUse use) {
    CardRefusal refusal;
    const Held hold(ToolHold(path, use, &refusal));
    EXPECT_TRUE(hold.Ok()) << Name(use) << " of " << path << ": " << static_cast<int>(refusal.reason) << " "
                           << refusal.name;
  }

  std::string m_dir = tavrix::testing::MakeTempDir();
  std::string m_card = m_dir + "/card.img";
  RecordingProgress m_log;
};

// Readers share, a writer shares with nobody, whoever comes first.
TEST_F(CardHoldTest, ReadersShareAnImageFileAWriterHasItAlone) {
  struct Case {
    CardUse first, second;
    bool shared;
  };
  for (const Case& c : {Case{CardUse::Read, CardUse::Read, true}, Case{CardUse::Read, CardUse::Write, false},
                        Case{CardUse::Write, CardUse::Read, false}, Case{CardUse::Write, CardUse::Write, false}}) {
    SCOPED_TRACE(std::string(Name(c.first)) + " then " + Name(c.second));
    CardRefusal refusal;
    const Held first(ToolHold(m_card, c.first, &refusal));
    ASSERT_TRUE(first.Ok());
    CardRefusal second;
    const Held next(ToolHold(m_card, c.second, &second));
    EXPECT_EQ(next.Ok(), c.shared);
    if (!c.shared) {
      EXPECT_EQ(second.reason, Reason::InUse);
      // The lock table names the holder: this very process.
      EXPECT_EQ(second.holder.rfind(kSelf, 0), 0u) << second.holder;
    }
  }
  // Every hold above was let go.
  ExpectHeld(m_card, CardUse::Write);
}

TEST_F(CardHoldTest, TheServiceAndTheToolKeepEachOtherOut) {
  {
    const Held service(ServiceOpen(m_card));
    ASSERT_TRUE(service.Ok());
    ExpectRefused(m_card, CardUse::Read, m_card);
    ExpectRefused(m_card, CardUse::Write, m_card);
  }
  CardRefusal refusal;
  const Held tool(ToolHold(m_card, CardUse::Read, &refusal));
  ASSERT_TRUE(tool.Ok());
  errno = 0;
  EXPECT_FALSE(Held(ServiceOpen(m_card)).Ok());
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(CardHoldTest, WhatIsNoCardIsNotHeld) {
  struct Case {
    std::string path;
    std::uint32_t error;
  };
  for (const Case& c : {Case{m_dir + "/missing.img", ENOENT}, Case{m_dir, ENOTBLK}, Case{"/dev/null", ENOTBLK}}) {
    CardRefusal refusal;
    EXPECT_FALSE(Held(ToolHold(c.path, CardUse::Read, &refusal)).Ok()) << c.path;
    EXPECT_EQ(refusal.reason, Reason::NotOpened) << c.path;
    EXPECT_EQ(refusal.error, c.error) << c.path;
  }
}

TEST_F(CardHoldTest, AMountedImageIsNotHeldAndTheMountPointIsNamed) {
  ASSERT_EQ(std::system(("mke2fs -q -F -t ext4 " + m_card + " > /dev/null 2>&1").c_str()), 0);
  const std::string mountPoint = m_dir + "/mnt";
  std::filesystem::create_directory(mountPoint);
  const ReadOnlyMount mount(m_card, mountPoint);
  if (!mount.Mounted()) GTEST_SKIP() << "the kernel does not mount the image here: " << mount.Why();
  for (const CardUse use : {CardUse::Read, CardUse::Write}) {
    CardRefusal refusal;
    EXPECT_FALSE(Held(ToolHold(m_card, use, &refusal)).Ok());
    EXPECT_EQ(refusal.reason, Reason::Mounted) << Name(use);
    EXPECT_EQ(refusal.mountPoint, mountPoint) << Name(use);
  }
}

class LoopCardHoldTest : public CardHoldTest {
 protected:
  void SetUp() override {
    CardHoldTest::SetUp();
    if (HasFatalFailure()) return;
    m_loop = std::make_unique<LoopDevice>(m_card);
    if (m_loop->Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << m_loop->Why();
  }
  void TearDown() override {
    CardHoldTest::TearDown();
    m_loop.reset();
  }
  std::string Loop() const { return m_loop->Path(); }
  std::unique_ptr<LoopDevice> m_loop;
};

// Both names of one card: whoever holds one of them keeps every other
// holder out of both, and lets both go again.
TEST_F(LoopCardHoldTest, AnImageFileAndItsLoopDeviceAreOneCard) {
  struct Case {
    std::string what;
    std::string firstPath;
    bool firstIsService;
    CardUse firstUse;
    // The name of the card that the refusal of the other name gives.
    std::string otherPath, heldName;
  };
  // The loop device names its backing file as the kernel resolved it.
  const std::string backing = std::filesystem::canonical(m_card).string();
  const std::vector<Case> cases = {
      {"a service holds the loop device", Loop(), true, CardUse::Write, m_card, m_card},
      {"a service holds the image", m_card, true, CardUse::Write, Loop(), backing},
      {"a tool writes the loop device", Loop(), false, CardUse::Write, m_card, m_card},
      {"a tool writes the image", m_card, false, CardUse::Write, Loop(), backing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      CardRefusal refusal;
      const Held first(c.firstIsService ? ServiceOpen(c.firstPath) : ToolHold(c.firstPath, c.firstUse, &refusal));
      ASSERT_TRUE(first.Ok()) << c.firstPath;
      ExpectRefused(c.otherPath, CardUse::Read, c.heldName);
      ExpectRefused(c.otherPath, CardUse::Write, c.heldName);
      errno = 0;
      EXPECT_FALSE(Held(ServiceOpen(c.otherPath)).Ok());
      EXPECT_EQ(errno, EBUSY);
    }
    ExpectHeld(m_card, CardUse::Write);
    ExpectHeld(Loop(), CardUse::Write);
  }
}

TEST_F(LoopCardHoldTest, ReadersShareBothNames) {
  CardRefusal refusal;
  const Held loopReader(ToolHold(Loop(), CardUse::Read, &refusal));
  ASSERT_TRUE(loopReader.Ok());
  const Held imageReader(ToolHold(m_card, CardUse::Read, &refusal));
  EXPECT_TRUE(imageReader.Ok());
  ExpectHeld(Loop(), CardUse::Read);
  ExpectRefused(m_card, CardUse::Write, m_card);
  ExpectRefused(Loop(), CardUse::Write, Loop());
}

// A program that knows nothing of the lock and opens the loop device
// exclusively (mkfs does) keeps a writer of the image file out.
TEST_F(LoopCardHoldTest, AnExclusiveOpenOfTheLoopDeviceKeepsImageWritersOut) {
  const int foreign = ::open(Loop().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ExpectRefused(m_card, CardUse::Write, Loop());
  ::close(foreign);
  ExpectHeld(m_card, CardUse::Write);
}

// A held loop device closed with ::close instead of Close leaves its
// backing file's lock in the table of other names; the next hold that gets
// the same descriptor number must not trip over it.
TEST_F(LoopCardHoldTest, ADescriptorClosedBehindTheTablesBackLeavesNoLockBehind) {
  const int fd = posix::OpenRemovableForIo(Loop());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int again = posix::OpenRemovableForIo(Loop());
  EXPECT_GE(again, 0);
  if (again != fd) GTEST_SKIP() << "the number was not handed out again";
  platform::Close(again);
  ExpectHeld(m_card, CardUse::Write);
}

// The service's drive open under the other name: "drive N is in use" (once
// a second service opened card2.img while its loop device was formatted).
TEST_F(LoopCardHoldTest, TheServiceRefusesTheOtherNameOfAnOpenDrive) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + Loop() + ",1=" + m_card);
  ASSERT_TRUE(m_drive.Open(0)) << m_log.AllLines();
  {
    CPhysicalDrive other;
    other.m_pProgress = &m_log;
    EXPECT_FALSE(tavrix::testing::Told(other.Open(1), *other.m_pProgress));
    EXPECT_TRUE(m_log.Logged("PHY:drive 1 is in use: another service or tool has it open\n")) << m_log.AllLines();
  }
  m_drive.Close();
  ASSERT_TRUE(m_drive.Open(1)) << m_log.AllLines();
  CPhysicalDrive other;
  other.m_pProgress = &m_log;
  m_log.lines.clear();
  EXPECT_FALSE(tavrix::testing::Told(other.Open(0), *other.m_pProgress));
  EXPECT_TRUE(m_log.Logged("PHY:drive 0 is in use: another service or tool has it open\n")) << m_log.AllLines();
}

}  // namespace
