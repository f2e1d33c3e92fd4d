// The tavrix subcommands of the ext4 commands, run as a user would.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"

namespace ext4cmd_test {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

std::string Tavrix() { return tavrix::testing::BinaryDir() + "tavrix"; }

// The (source, target) pairs of a copy list file.
Records ReadList(const std::string& path) {
  const std::string bytes = ReadHostFile(path);
  EXPECT_EQ(bytes.size() % 512, 0u);
  Records records;
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    records.emplace_back(std::string(bytes.c_str() + at), std::string(bytes.c_str() + at + 256));
  }
  return records;
}

class MakeCopyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = tavrix::testing::MakeTempDir();
    for (const char* d : {"/tree", "/tree/b", "/tree/a", "/tree/a/inner"})
      ASSERT_EQ(mkdir((m_dir + d).c_str(), 0755), 0);
    for (const char* f : {"/tree/z.txt", "/tree/b/file", "/tree/a/inner/deep", "/tree/a/one"}) {
      ASSERT_TRUE(WriteHostFile(m_dir + f, f));
    }
    ASSERT_EQ(symlink((m_dir + "/tree/a").c_str(), (m_dir + "/tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((m_dir + "/tree/z.txt").c_str(), (m_dir + "/tree/filelink").c_str()), 0);
  }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string m_dir;
};

// Each directory's record, then its files, then its subdirectories; links to
// files are copied as files, links to directories are not followed.
TEST_F(MakeCopyListTest, DirectoriesFirstThenTheirFiles) {
  const std::string t = m_dir + "/tree";
  const CommandResult r = RunProgram({Tavrix(), "make-copy-list", t + "/", "/data/", m_dir + "/list"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("skipped link to a directory: " + t + "/dirlink"), std::string::npos) << r.output;
  EXPECT_EQ(ReadList(m_dir + "/list"), (Records{{"", "/data"},
                                                {t + "/filelink", "/data/filelink"},
                                                {t + "/z.txt", "/data/z.txt"},
                                                {"", "/data/a"},
                                                {t + "/a/one", "/data/a/one"},
                                                {"", "/data/a/inner"},
                                                {t + "/a/inner/deep", "/data/a/inner/deep"},
                                                {"", "/data/b"},
                                                {t + "/b/file", "/data/b/file"}}));
}

TEST_F(MakeCopyListTest, FromListNamesTheCardFilesBackIntoTheHostTree) {
  const std::string t = m_dir + "/tree";
  ASSERT_EQ(RunProgram({Tavrix(), "make-copy-list", "--from", t, "/", m_dir + "/list"}).exitCode, 0);
  EXPECT_EQ(ReadList(m_dir + "/list"), (Records{{"/filelink", t + "/filelink"},
                                                {"/z.txt", t + "/z.txt"},
                                                {"/a/one", t + "/a/one"},
                                                {"/a/inner/deep", t + "/a/inner/deep"},
                                                {"/b/file", t + "/b/file"}}));
}

TEST_F(MakeCopyListTest, RefusesWhatCannotBeAList) {
  const std::string t = m_dir + "/tree";
  // A path that would not fit its 255 bytes is an error, not a cut record.
  const std::string longName(250, 'x');
  ASSERT_TRUE(WriteHostFile(t + "/" + longName, ""));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  for (const Case& c : {Case{{t, "/data", m_dir + "/list"}, 1}, Case{{t, "relative", m_dir + "/list"}, 2},
                        Case{{m_dir + "/missing", "/data", m_dir + "/list"}, 2}, Case{{t, "/data"}, 2}}) {
    std::vector<std::string> argv{Tavrix(), "make-copy-list"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << "\n" << r.output;
    EXPECT_NE(access((m_dir + "/list").c_str(), F_OK), 0);
  }
}

// copy-to, list and copy-from with --drive: the card is opened in the same
// connection, since the service closes it when a client goes away.
class CommandLineTest : public CardTest {
 protected:
  // `tavrix --quiet` against this fixture's service.
  CommandResult RunTavrix(std::vector<std::string> args) {
    const std::vector<std::string> cli{Tavrix(), "--quiet", "--pipe", m_service->Pipe()};
    args.insert(args.begin(), cli.begin(), cli.end());
    return RunProgram(args);
  }
};

TEST_F(CommandLineTest, CopyToListAndCopyFrom) {
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
  HostFile("tree/sub/file", PatternBytes(70000, 5));
  m_client.Disconnect();  // one client at a time

  ASSERT_EQ(RunTavrix({"make-copy-list", Path("tree"), "/t", Path("to.lst")}).exitCode, 0);
  // Without a drive the client refuses before it connects: the card would
  // never be open in a connection of its own.
  CommandResult r = RunTavrix({"copy-to", Path("to.lst")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("--drive N"), std::string::npos) << r.output;
  r = RunTavrix({"copy-to", "--drive", "0", Path("to.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Again, reading every file back from the card afterwards.
  r = RunTavrix({"copy-to", "--drive", "0", "--verify", Path("to.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  ASSERT_EQ(RunTavrix({"list", "--drive", "0", "--dirs", Path("listing")}).exitCode, 0);
  EXPECT_NE(ReadHostFile(Path("listing")).find("/t/sub/file\n"), std::string::npos);

  ASSERT_EQ(mkdir(Path("back").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("back/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteHostFile(Path("back/sub/file"), ""));
  ASSERT_EQ(RunTavrix({"make-copy-list", "--from", Path("back"), "/t", Path("from.lst")}).exitCode, 0);
  ASSERT_EQ(RunTavrix({"copy-from", "--drive", "0", Path("from.lst")}).exitCode, 0);
  EXPECT_EQ(ReadHostFile(Path("back/sub/file")), PatternBytes(70000, 5));
  ExpectClean();
}

// make-copy-list --from --drive lists the card's own tree, so a card folder
// goes into a host folder that does not exist yet (mirroring the empty host
// folder once gave an empty list and "ok"); copy-from with that list brings
// every file, each compared by cmp.
TEST_F(CommandLineTest, CopyListFromTheCardsTreeFillsAnEmptyHostFolder) {
  struct TreeFile {
    std::string path;
    std::string bytes;
  };
  const std::vector<TreeFile> tree = {{"top.txt", PatternBytes(3000, 1)},
                                      {"sub/inner.bin", PatternBytes(70000, 2)},
                                      {"sub/deeper/last", PatternBytes(10, 3)},
                                      {"sub/deeper/empty", ""}};
  for (const char* d : {"tree", "tree/t", "tree/t/sub", "tree/t/sub/deeper", "tree/t/sub/hollow"})
    ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
  for (const TreeFile& f : tree) HostFile("tree/t/" + f.path, f.bytes);
  // A file beside the folder, which is not listed.
  HostFile("tree/outside.txt", "x");
  m_client.Disconnect();  // one client at a time
  ASSERT_EQ(RunTavrix({"make-copy-list", Path("tree"), "/card", Path("to.lst")}).exitCode, 0);
  ASSERT_EQ(RunTavrix({"copy-to", "--drive", "0", Path("to.lst")}).exitCode, 0);

  const std::string back = Path("back/copy");  // neither folder exists
  CommandResult r = RunTavrix({"make-copy-list", "--from", "--drive", "0", back, "/card/t/", Path("from.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // What copy-from reads: card file, host file, one record per file.
  Records expected;
  for (const TreeFile& f : tree) expected.emplace_back("/card/t/" + f.path, back + "/" + f.path);
  Records listed = ReadList(Path("from.lst"));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // The card's empty folder is made too.
  struct stat st {};
  EXPECT_EQ(stat((back + "/sub/hollow").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  r = RunTavrix({"copy-from", "--drive", "0", Path("from.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const TreeFile& f : tree) {
    const std::string cmp = "cmp " + Path("tree/t/" + f.path) + " " + back + "/" + f.path;
    EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
  }

  // A folder the card does not have, or a file named as the folder, is
  // refused and nothing is made.
  for (const char* missing : {"/card/none", "/card/t/top.txt"}) {
    r = RunTavrix({"make-copy-list", "--from", "--drive", "0", Path("never"), missing, Path("never.lst")});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(std::string(missing)), std::string::npos) << r.output;
    EXPECT_NE(access(Path("never").c_str(), F_OK), 0);
    EXPECT_NE(access(Path("never.lst").c_str(), F_OK), 0);
  }
  // --drive lists the card; without --from it has no meaning.
  r = RunTavrix({"make-copy-list", "--drive", "0", Path("tree"), "/card", Path("never.lst")});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  ExpectClean();
}

// Links and names with control characters made by the kernel, as the
// client shows them: escaped in text, JSON-escaped with their kind in
// --json, and left out of a copy list made from the card.
TEST_F(CommandLineTest, ListShowsLinksAndEscapesControlCharacters) {
  {
    KernelMount mount(m_card, Path("mnt"));
    ASSERT_TRUE(mount.Mounted()) << mount.Why();
    ASSERT_EQ(mkdir(Path("mnt/d").c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(Path("mnt/d/plain.txt"), "plain"));
    ASSERT_TRUE(WriteHostFile(Path("mnt/d/new\nline"), "x"));
    ASSERT_TRUE(WriteHostFile(Path("mnt/d/esc\x1b[2J\x7f"), "x"));
    ASSERT_EQ(symlink("plain.txt", Path("mnt/d/link").c_str()), 0);
    ASSERT_EQ(symlink("to\rwhere", Path("mnt/d/odd-link").c_str()), 0);
  }
  m_client.Disconnect();  // one client at a time

  CommandResult r = RunTavrix({"list", "--drive", "0", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.output.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/d/esc\\x1b[2J\\x7f", "/d/link -> plain.txt", "/d/new\\x0aline",
                                             "/d/odd-link -> to\\x0dwhere", "/d/plain.txt"}))
      << r.output;

  r = RunTavrix({"--json", "list", "--drive", "0", "--dirs"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* entry : {R"({"path":"/d","type":"dir"})", R"({"path":"/d/plain.txt","type":"file"})",
                            R"({"path":"/d/link","type":"symlink","target":"plain.txt"})",
                            R"({"path":"/d/new\u000aline","type":"file"})",
                            R"({"path":"/d/esc\u001b[2J\u007f","type":"file"})",
                            R"({"path":"/d/odd-link","type":"symlink","target":"to\u000dwhere"})"}) {
    EXPECT_NE(r.output.find(entry), std::string::npos) << entry << "\n" << r.output;
  }
  EXPECT_EQ(r.output.find_first_of("\x1b\r\x7f"), std::string::npos) << r.output;
  // The check reads such a tree as any other.
  r = RunTavrix({"check", "--drive", "0"});
  EXPECT_NE(r.output.find("ext4 data partition 6: clean"), std::string::npos) << r.output;

  r = RunTavrix({"make-copy-list", "--from", "--drive", "0", Path("back"), "/d", Path("from.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* skipped : {"skipped /d/new\\x0aline: the name holds a control character",
                              "skipped /d/esc\\x1b[2J\\x7f: the name holds a control character"}) {
    EXPECT_NE(r.output.find(skipped), std::string::npos) << skipped << "\n" << r.output;
  }
  Records listed = ReadList(Path("from.lst"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Records{{"/d/link", Path("back/link")},
                             {"/d/odd-link", Path("back/odd-link")},
                             {"/d/plain.txt", Path("back/plain.txt")}}));
  r = RunTavrix({"copy-from", "--drive", "0", Path("from.lst")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string target(64, '\0');
  target.resize(static_cast<std::size_t>(std::max<ssize_t>(0, readlink(Path("back/odd-link").c_str(), target.data(), 64))));
  EXPECT_EQ(target, "to\rwhere");
  EXPECT_EQ(ReadHostFile(Path("back/link")), "plain");
  ExpectClean();
}

}  // namespace
}  // namespace ext4cmd_test
