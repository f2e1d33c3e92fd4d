// Host paths that are not regular files, named to the ext4 commands.  The
// service serves one client on one thread: a FIFO must be refused at once,
// not waited on, and a device must not be read as a file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"
#include "tests/fifo_rescue.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

class HostPathTest : public CardTest {
 protected:
  std::string Fifo(const std::string& name) {
    const std::string path = Path(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  std::string Folder(const std::string& name) {
    const std::string path = Path(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  // The call, with any FIFO it names let go after a while.
  CallResult CallNotWaiting(std::uint32_t code, const std::string& path, const std::string& fifo) {
    tavrix::testing::FifoRescue rescue(fifo);
    CallResult result = Call(code, path);
    EXPECT_FALSE(rescue.Finish()) << "the service waited on the FIFO " << fifo;
    return result;
  }
  static bool Has(const CallResult& r, const std::string& line) {
    return std::find(r.logs.begin(), r.logs.end(), line) != r.logs.end();
  }
  static std::string All(const CallResult& r) {
    std::string all;
    for (const auto& line : r.logs) all += line;
    return all;
  }
};

TEST_F(HostPathTest, CopyListsThatAreNoFilesAreRefused) {
  struct Case {
    const char* name;
    std::string list;
    std::string reason;
  };
  const std::string fifo = Fifo("fifo-list");
  const Case cases[] = {
      {"FIFO", fifo, "it is a FIFO, not a regular file"},
      {"folder", Folder("folder-list"), "it is a folder, not a regular file"},
      {"character device", "/dev/zero", "it is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t code : {CMD_COPY_TO_DISK, CMD_COPY_FROM_DISK}) {
      SCOPED_TRACE(std::string(c.name) + (code == CMD_COPY_TO_DISK ? " to disk" : " from disk"));
      const CallResult r = CallNotWaiting(code, c.list, fifo);
      EXPECT_EQ(r.Error(), ERR_COPY);
      EXPECT_TRUE(Has(r, "EXT:Copy list " + c.list + " refused: " + c.reason + "\n")) << All(r);
      ASSERT_FALSE(r.logs.empty());
      EXPECT_EQ(r.logs.back(), code == CMD_COPY_TO_DISK ? "CPY:CopyToDisk error\r\n" : "CPY:CopyFromDisk error\r\n");
    }
  }
  ExpectClean();
}

// A source that is no file is passed over like one that cannot be opened:
// the run goes on with the next record.
TEST_F(HostPathTest, CopySourcesThatAreNoFilesAreSkipped) {
  const std::string fifo = Fifo("fifo-source");
  const std::string good = HostFile("good", "after the refused ones\n");
  const std::string list = WriteList(
      "list",
      {{fifo, "/from-fifo"}, {"/dev/zero", "/from-zero"}, {Folder("folder-source"), "/from-folder"}, {good, "/good"}});
  const CallResult r = CallNotWaiting(CMD_COPY_TO_DISK, list, fifo);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:Source " + fifo + " refused: it is a FIFO, not a regular file\n",
                           "EXT:Format error open " + fifo + "\n",
                           "EXT:Source /dev/zero refused: it is a character device, not a regular file\n",
                           "EXT:Format error open /dev/zero\n",
                           "EXT:Source " + Path("folder-source") + " refused: it is a folder, not a regular file\n",
                           "EXT:Format error open " + Path("folder-source") + "\n",
                           "DBG:Format copy " + good + " to /good done\n"}));
  std::string read;
  EXPECT_TRUE(ReadExt4File(m_card, "/good", &read));
  EXPECT_EQ(read, "after the refused ones\n");
  for (const char* absent : {"/from-fifo", "/from-zero", "/from-folder"}) {
    EXPECT_NE(Debugfs(m_card, std::string("stat ") + absent).output.find("File not found"), std::string::npos)
        << absent;
  }
  ExpectClean();
}

// A target that is no file ends the run like one that cannot be created.
TEST_F(HostPathTest, CopyTargetThatIsAFifoEndsTheRun) {
  ASSERT_EQ(DebugfsScript(m_card, "write " + HostFile("h-file", "card file\n") + " file\n").exitCode, 0);
  const std::string fifo = Fifo("fifo-target");
  const std::string after = Path("after");
  const std::string list = WriteList("list", {{"/file", fifo}, {"/file", after}});
  const CallResult r = CallNotWaiting(CMD_COPY_FROM_DISK, list, fifo);
  EXPECT_TRUE(Has(r, "EXT:Target " + fifo + " refused: it is a FIFO, not a regular file or a character device\n"))
      << All(r);
  EXPECT_TRUE(Has(r, "EXT:CopyFromDisk create error " + fifo + "\n")) << All(r);
  EXPECT_EQ(::access(after.c_str(), F_OK), -1) << "the run went on";
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A listing goes to a regular file, or to a character device such as
// /dev/null; a FIFO or a folder is refused with a line that says why.
TEST_F(HostPathTest, ListingsGoToFilesOrCharacterDevicesOnly) {
  const std::string fifo = Fifo("fifo-listing");
  struct Case {
    const char* name;
    std::string path;
    std::string reason;  // "" when the listing is written
  };
  const Case cases[] = {
      {"FIFO", fifo, "it is a FIFO, not a regular file or a character device"},
      {"folder", Folder("folder-listing"), "it is a folder, not a regular file or a character device"},
      {"/dev/null", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t code : {CMD_LIST_FILES, CMD_LIST_FILES_AND_DIRS}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
      const CallResult r = CallNotWaiting(code, c.path, fifo);
      if (c.reason.empty()) {
        EXPECT_TRUE(r.Succeeded());
        EXPECT_TRUE(r.logs.empty()) << All(r);
      } else {
        EXPECT_EQ(r.Error(), ERR_LIST);
        EXPECT_EQ(r.logs, Lines{"EXT:ListFiles failed: the listing " + c.path + " is refused: " + c.reason + "\n"});
      }
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ExpectClean();
}

}  // namespace
}  // namespace ext4cmd_test
