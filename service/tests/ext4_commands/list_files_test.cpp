// ListFiles and ListFilesAndDirs through the service's socket, on trees made
// with debugfs.
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "protocol/error_codes.h"
#include "protocol/listing_kinds.h"
#include "service/tests/ext4_commands/command_fixture.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

class ListFilesTest : public CardTest {
 protected:
  void Populate(const std::string& script) {
    const CommandResult r = DebugfsScript(m_card, script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // Runs the command into `name` and returns the listing's lines; the file
  // must end with a LF and hold no CR.
  Lines List(std::uint32_t code, const std::string& name = "listing") {
    const CallResult r = Call(code, Path(name));
    EXPECT_TRUE(r.Succeeded());
    EXPECT_TRUE(r.logs.empty());
    bool ok = false;
    const std::string text = ReadHostFile(Path(name), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n');
    }
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static Lines Sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every directory line comes before the lines of what it holds.
  static void ExpectDirectoriesFirst(const Lines& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_NE(lines[j].rfind(lines[i] + "/", 0), 0u) << lines[j] << " listed before its directory " << lines[i];
      }
    }
  }
};

TEST_F(ListFilesTest, FreshFileSystem) {
  EXPECT_EQ(List(CMD_LIST_FILES), Lines{});
  EXPECT_EQ(List(CMD_LIST_FILES_AND_DIRS), Lines{"/lost+found"});
}

TEST_F(ListFilesTest, FilesDirectoriesDotNamesAndLinks) {
  const std::string h = HostFile("h", "content");
  Populate("mkdir etc\ncd etc\nwrite " + h + " a.conf\nwrite " + h + " .hidden\nmkdir .git\ncd .git\nwrite " + h +
           " config\ncd /\nwrite " + h + " .profile\nmkdir .cache\ncd .cache\nmkdir inner\ncd inner\nwrite " + h +
           " x\ncd /\nsymlink link /etc/a.conf\nsymlink dirlink /etc\nmkdir emptydir\nmkdir etc/sub\ncd etc/sub\n"
           "write " +
           h + " deep.txt\n");

  EXPECT_EQ(Sorted(List(CMD_LIST_FILES)), (Lines{"/dirlink", "/etc/a.conf", "/etc/sub/deep.txt", "/link"}));
  const Lines all = List(CMD_LIST_FILES_AND_DIRS);
  EXPECT_EQ(Sorted(all), (Lines{"/dirlink", "/emptydir", "/etc", "/etc/a.conf", "/etc/sub", "/etc/sub/deep.txt",
                                "/link", "/lost+found"}));
  ExpectDirectoriesFirst(all);
}

// Links, devices and names with line ends, as the kernel makes them.  A
// client asking for kinds gets each entry whole with its kind and a link's
// target; one that does not gets today's lines and no answer payload.
TEST_F(ListFilesTest, KindsAndLinkTargetsForClientsThatAskForThem) {
  const std::string longTarget = std::string(300, 'y') + "/end";
  {
    KernelMount mount(m_card, Path("mnt"));
    ASSERT_TRUE(mount.Mounted()) << mount.Why();
    ASSERT_EQ(mkdir(Path("mnt/new\nline").c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(Path("mnt/new\nline/esc\x1b[0m"), "x"));
    ASSERT_EQ(symlink("esc\x1b", Path("mnt/fast").c_str()), 0);
    ASSERT_EQ(symlink(longTarget.c_str(), Path("mnt/slow").c_str()), 0);
    ASSERT_EQ(mknod(Path("mnt/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo(Path("mnt/fifo").c_str(), 0666), 0);
  }
  const auto entriesOf = [this](std::uint32_t code) {
    const CallResult r = Call(code | kListKindsFlag, Path("kinds"));
    EXPECT_TRUE(r.Succeeded());
    EXPECT_TRUE(r.reply.has_value() && r.reply->payload == std::vector<std::uint8_t>{kListKindsAnswer});
    std::vector<ListedEntry> entries;
    EXPECT_TRUE(DecodeListingWithKinds(ReadHostFile(Path("kinds")), &entries));
    Lines shown;
    for (const ListedEntry& e : entries) {
      shown.push_back(std::string(1, static_cast<char>(e.kind)) + " " + e.path +
                      (e.kind == EntryKind::SymbolicLink ? " -> " + e.linkTarget : ""));
    }
    return Sorted(shown);
  };
  const Lines files = {"c /null", "f /new\nline/esc\x1b[0m", "l /fast -> esc\x1b", "l /slow -> " + longTarget,
                       "p /fifo"};
  EXPECT_EQ(entriesOf(CMD_LIST_FILES), files);
  Lines all = files;
  all.insert(all.end(), {"d /lost+found", "d /new\nline"});
  EXPECT_EQ(entriesOf(CMD_LIST_FILES_AND_DIRS), Sorted(all));

  // Without the bit: the plain lines, a link listed as a file.
  const CallResult plain = Call(CMD_LIST_FILES, Path("plain"));
  ASSERT_TRUE(plain.Succeeded());
  EXPECT_TRUE(plain.reply->payload.empty());
  EXPECT_EQ(Sorted(List(CMD_LIST_FILES)), Sorted(Lines{"/fast", "/fifo", "/new", "line/esc\x1b[0m", "/null", "/slow"}));
  ExpectClean();
}

TEST_F(ListFilesTest, ExistingListingIsReplaced) {
  HostFile("listing", std::string(5000, '#') + "\n");
  EXPECT_EQ(List(CMD_LIST_FILES_AND_DIRS), Lines{"/lost+found"});
  HostFile("listing", std::string(5000, '#') + "\n");
  EXPECT_EQ(List(CMD_LIST_FILES), Lines{});
}

// Paths of up to 256 bytes are listed; longer ones are skipped and the walk
// goes on with the next entry.
TEST_F(ListFilesTest, PathsLongerThan256BytesAreSkipped) {
  const std::string h = HostFile("h", "x");
  const std::string name255(255, 'n');  // "/" + 255 = 256 bytes: fits exactly
  const std::string dir200(200, 'd');
  const std::string name100(100, 'f');  // "/" + 200 + "/" + 100 = 302 bytes
  Populate("mkdir " + name255 + "\ncd " + name255 + "\nwrite " + h + " c\ncd /\nmkdir " + dir200 + "\ncd " + dir200 +
           "\nwrite " + h + " " + name100 + "\nwrite " + h + " s\ncd /\nwrite " + h + " last\n");
  EXPECT_EQ(Sorted(List(CMD_LIST_FILES)), (Lines{"/" + dir200 + "/s", "/last"}));
  EXPECT_EQ(Sorted(List(CMD_LIST_FILES_AND_DIRS)),
            (Lines{"/" + dir200, "/" + dir200 + "/s", "/last", "/lost+found", "/" + name255}));
}

// 210 levels of one-letter directories: the lines stop where the path
// reaches 256 bytes (128 levels), nothing is written past the line buffer
// and the service goes on working.
TEST_F(ListFilesTest, DeepNestingStopsAtTheLineLimit) {
  const std::string h = HostFile("h", "x");
  std::string script;
  for (int i = 0; i < 210; ++i) script += "mkdir d\ncd d\n";
  Populate(script + "write " + h + " bottom\n");

  Lines expected{"/lost+found"};
  std::string path;
  for (int level = 1; level <= 128; ++level) expected.push_back(path += "/d");
  EXPECT_EQ(Sorted(List(CMD_LIST_FILES_AND_DIRS)), Sorted(expected));
  EXPECT_EQ(List(CMD_LIST_FILES), Lines{});
}

TEST_F(ListFilesTest, ListingFileThatCannotBeMadeFailsWithListError) {
  for (const std::uint32_t code : {CMD_LIST_FILES, CMD_LIST_FILES_AND_DIRS}) {
    const CallResult r = Call(code, Path("no-folder/listing"));
    EXPECT_EQ(r.Error(), ERR_LIST);
    EXPECT_EQ(r.logs, Lines{"EXT:ListFiles failed: the listing file " + Path("no-folder/listing") +
                            " cannot be created: No such file or directory\n"});
  }
  // The card was unmounted all the same.
  EXPECT_EQ(List(CMD_LIST_FILES_AND_DIRS), Lines{"/lost+found"});
  ExpectClean();
}

// Lines the host does not take leave a listing that is not the tree.
TEST_F(ListFilesTest, ListingThatCannotBeWrittenFailsWithListError) {
  struct stat st {};
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  const CallResult r = Call(CMD_LIST_FILES_AND_DIRS, "/dev/full");
  EXPECT_EQ(r.Error(), ERR_LIST);
  // A fresh file system lists nothing for ListFiles: nothing to fail.
  EXPECT_TRUE(Call(CMD_LIST_FILES, "/dev/full").Succeeded());
}

}  // namespace
}  // namespace ext4cmd_test
