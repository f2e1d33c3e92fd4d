#include "cardprep/tests/card_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "disk/physical_drive.h"
#include "tests/service_process.h"

namespace cardprep::fixtures {

std::vector<std::uint8_t> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  const ssize_t got = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  EXPECT_EQ(got, static_cast<ssize_t>(size)) << path;
  ::close(fd);
  return bytes;
}

void WriteFileRange(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void MakeSparseFile(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void CardTest::SetUp() {
  m_dir = tavrix::testing::MakeTempDir();
  m_card = Path("card.img");
  MakeSparseFile(m_card, CardMiB() << 20);
  ::setenv("TAVRIX_DRIVES", ("0=" + m_card).c_str(), 1);
  // The partitioning script has one name in the temporary folder, kept from
  // other threads of one process only: test processes running side by side
  // each take a folder of their own, as a service does, or one's script
  // partitions the other's card.
  if (const char* tmp = std::getenv("TMPDIR")) m_savedTmpdir = tmp;
  ::setenv("TMPDIR", m_dir.c_str(), 1);
  m_drive.m_pProgress = &m_progress;
  ASSERT_TRUE(m_drive.Open(0));
  m_errorCode = 0;
  m_progress.lines.clear();
}

void CardTest::TearDown() {
  m_drive.Close();
  m_drive.m_pProgress = &m_drive.m_IdleProgress;
  ::unsetenv("TAVRIX_DRIVES");
  if (m_savedTmpdir) {
    ::setenv("TMPDIR", m_savedTmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  tavrix::testing::RemoveTree(m_dir);
}

std::string CardTest::File(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const std::string path = Path(name);
  WriteFile(path, bytes);
  return path;
}

bool CardTest::Settle(Status status) {
  m_errorCode = status ? 0 : static_cast<std::int32_t>(status.failure().code);
  return tavrix::testing::Told(std::move(status), m_progress);
}

}  // namespace cardprep::fixtures
