// Raw transfers on a descriptor opened unbuffered (as a card reader is): the
// caller's buffers and sizes need not suit O_DIRECT, and no byte is lost or
// moved on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "disk/tests/disk_test_support.h"
#include "platform/platform.h"
#include "tests/service_process.h"

namespace {

using disk_testing::Pattern;

constexpr std::uint32_t kMiB = 1u << 20;

class UnbufferedIo : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir + "/medium.img";
    ASSERT_TRUE(disk_testing::MakeSparseFile(m_path, 8 * kMiB));
    m_fd = ::open(m_path.c_str(), O_RDWR | O_DIRECT | O_DSYNC);
    if (m_fd < 0 && errno == EINVAL) GTEST_SKIP() << "the temporary folder does not take O_DIRECT";
    ASSERT_GE(m_fd, 0);
  }
  void TearDown() override {
    if (m_fd >= 0) ::close(m_fd);
    tavrix::testing::RemoveTree(m_dir);
  }

  bool DirectStill() const { return (::fcntl(m_fd, F_GETFL) & O_DIRECT) != 0; }

  std::string m_dir = tavrix::testing::MakeTempDir();
  std::string m_path;
  int m_fd = -1;
};

struct TransferCase {
  const char* name;
  std::size_t misalignment;  // bytes past a 4096-byte boundary
  std::uint32_t size;
  bool staysUnbuffered;  // sector multiples are bounced; other sizes give up O_DIRECT
};

TEST_F(UnbufferedIo, OddBuffersAndSizesKeepTheirBytes) {
  const TransferCase cases[] = {
      {"aligned", 0, 64 * 1024, true},
      {"buffer one byte off, one bounce piece", 1, 64 * 1024, true},
      {"buffer one byte off, several bounce pieces", 1, 3 * kMiB, true},
      {"buffer 512 bytes off", 512, 8192, true},
      {"size not a sector multiple", 0, 1000, false},
  };
  std::uint64_t offset = 0;
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::close(m_fd);
    m_fd = ::open(m_path.c_str(), O_RDWR | O_DIRECT | O_DSYNC);
    ASSERT_GE(m_fd, 0);
    std::vector<std::uint8_t> storage(c.size + 8192);
    auto base = reinterpret_cast<std::uintptr_t>(storage.data());
    std::uint8_t* buffer = storage.data() + ((4096 - base % 4096) % 4096) + c.misalignment;
    const auto data = Pattern(c.size, static_cast<std::uint8_t>(offset / kMiB + 3));
    std::copy(data.begin(), data.end(), buffer);

    std::uint32_t done = 0;
    ASSERT_TRUE(platform::Seek(m_fd, offset));
    ASSERT_TRUE(platform::Write(m_fd, buffer, c.size, &done));
    EXPECT_EQ(done, c.size);
    EXPECT_EQ(disk_testing::ReadAt(m_path, offset, c.size), data);

    std::fill(buffer, buffer + c.size, 0);
    ASSERT_TRUE(platform::Seek(m_fd, offset));
    ASSERT_TRUE(platform::Read(m_fd, buffer, c.size, &done));
    EXPECT_EQ(done, c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));
    EXPECT_EQ(DirectStill(), c.staysUnbuffered);
    offset += 4 * kMiB;
    offset %= 8 * kMiB;
  }
}

}  // namespace
