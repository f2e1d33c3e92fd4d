// Host files named by a client: which kinds each use takes, that nothing
// waits on a FIFO, and that only the file taken is ever deleted.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/host_input.h"

namespace {

using platform::FileAccess;

class HostInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrix-host-input-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_file = Path("file");
    Write(m_file, "content");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(m_file.c_str(), Path("link").c_str()), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Path("socket").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  void TearDown() override { static_cast<void>(std::system(("rm -rf '" + m_dir + "'").c_str())); }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string m_dir;
  std::string m_file;
};

TEST_F(HostInputTest, EachUseTakesItsKindsOnly) {
  struct Case {
    std::string path;
    HostUse use;
    FileAccess access;
    std::string refusal;  // "" when it opens
  };
  const std::string notRegular = ", not a regular file";
  const std::string notRegularOrDevice = ", not a regular file or a character device";
  const Case cases[] = {
      {m_file, HostUse::CopyList, FileAccess::ReadExisting, ""},
      {Path("link"), HostUse::CopySource, FileAccess::ReadExisting, ""},
      {Path("link"), HostUse::TemporaryImage, FileAccess::ReadWriteExisting, "it is a symbolic link" + notRegular},
      {Path("fifo"), HostUse::CopyList, FileAccess::ReadExisting, "it is a FIFO" + notRegular},
      {Path("fifo"), HostUse::Listing, FileAccess::CreateAlways, "it is a FIFO" + notRegularOrDevice},
      {Path("fifo"), HostUse::CopyTarget, FileAccess::CreateAlways, "it is a FIFO" + notRegularOrDevice},
      {Path("fifo"), HostUse::TemporaryImage, FileAccess::CreateAlways, "it is a FIFO" + notRegular},
      {Path("folder"), HostUse::Image, FileAccess::ReadExisting, "it is a folder" + notRegular},
      {Path("socket"), HostUse::CopySource, FileAccess::ReadExisting, "it is a socket" + notRegular},
      {"/dev/null", HostUse::Listing, FileAccess::CreateAlways, ""},
      {"/dev/null", HostUse::CopyTarget, FileAccess::CreateAlways, ""},
      {"/dev/zero", HostUse::CopySource, FileAccess::ReadExisting, "it is a character device" + notRegular},
      {"/dev/null", HostUse::TemporaryImage, FileAccess::ReadWriteExisting, "it is a character device" + notRegular},
      {Path("missing"), HostUse::Image, FileAccess::ReadExisting, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " use " + std::to_string(static_cast<int>(c.use)));
    HostInput input;
    const Status opened = input.Open(c.path, c.use, c.access);
    const bool opens = c.refusal.empty() && c.path != Path("missing");
    EXPECT_EQ(opened.ok(), opens);
    EXPECT_EQ(input.IsOpen(), opens);
    if (!opens) {
      EXPECT_EQ(opened.failure().reason, c.refusal);
      EXPECT_EQ(OpenFailurePhrase(opened.failure()),
                c.refusal.empty() ? "cannot be opened: " + platform::ErrorText(ENOENT) : "is refused: " + c.refusal);
    }
  }
  // Nothing refused was changed or removed.
  EXPECT_EQ(Read(m_file), "content");
  struct stat st {};
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(HostInputTest, ReplacedFileIsTruncatedOnlyWhenTaken) {
  {
    HostInput listing;
    ASSERT_TRUE(listing.Open(m_file, HostUse::Listing, FileAccess::CreateAlways).ok());
  }
  EXPECT_EQ(Read(m_file), "");
  const std::string created = Path("new");
  HostInput made;
  ASSERT_TRUE(made.Open(created, HostUse::TemporaryImage, FileAccess::CreateAlways).ok());
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(made.Identity().file, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(made.Identity().device, static_cast<std::uint64_t>(st.st_dev));
}

TEST_F(HostInputTest, OnlyTheFileTakenIsDeleted) {
  platform::FileIdentity taken;
  ASSERT_EQ(platform::ExamineHostPath(m_file, &taken), platform::HostFileKind::Regular);

  // Another file under the name: kept.
  ASSERT_EQ(::rename(m_file.c_str(), Path("moved").c_str()), 0);
  Write(m_file, "someone else's");
  EXPECT_FALSE(platform::DeleteHostFileIfSame(m_file, taken));
  EXPECT_EQ(Read(m_file), "someone else's");

  // A link to the file taken: kept, and so is the file.
  ASSERT_EQ(::unlink(m_file.c_str()), 0);
  ASSERT_EQ(::symlink(Path("moved").c_str(), m_file.c_str()), 0);
  EXPECT_FALSE(platform::DeleteHostFileIfSame(m_file, taken));
  EXPECT_EQ(Read(Path("moved")), "content");

  // The file itself: deleted.
  EXPECT_TRUE(platform::DeleteHostFileIfSame(Path("moved"), taken));
  EXPECT_EQ(::access(Path("moved").c_str(), F_OK), -1);
  EXPECT_FALSE(platform::DeleteHostFileIfSame(Path("moved"), taken));
}

}  // namespace
