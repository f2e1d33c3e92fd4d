// What `tavrix copy-to` and `tavrix copy-from` tell a user when the service
// skips a record or stops at one: it answers such a copy with success, so
// the client names the failed records from the log, counts the ones never
// reached, and exits with 4.
#include <sys/stat.h>

#include "service/tests/ext4_commands/command_fixture.h"

namespace ext4cmd_test {
namespace {

std::string Tavrix() { return tavrix::testing::BinaryDir() + "tavrix"; }

class CopyResultTest : public CardTest {
 protected:
  CommandResult Run(std::vector<std::string> args) {
    m_client.Disconnect();  // one client at a time
    args.insert(args.begin(), {Tavrix(), "--pipe", m_service->Pipe()});
    return RunProgram(args);
  }
  bool OnCard(const std::string& path) {
    return Debugfs(m_card, "stat " + path).output.find("Inode:") != std::string::npos;
  }
};

struct CopyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> records;  // "@x" is the host file x of the test folder
  int exitCode;
  std::vector<std::string> saying;  // in the output
  std::vector<std::string> onCard;  // present afterwards
  std::vector<std::string> notOnCard;
};

TEST_F(CopyResultTest, CopyToNamesFailedAndUnreachedRecords) {
  HostFile("a", "alpha");
  HostFile("b", "bravo");
  const std::vector<CopyCase> cases = {
      {"all records copied", {{"", "/ok"}, {"@a", "/ok/a"}}, 0, {"ok\n"}, {"/ok/a"}, {}},
      // The target is a folder: the service stops the run and answers success.
      {"target is an existing folder",
       {{"", "/d"}, {"@a", "/d"}, {"@b", "/after"}},
       4,
       {"record 2 failed: " + Path("a") + " -> /d: the file cannot be created on the card", "1 of 3 records not copied",
        "1 of 3 records done"},
       {"/d"},
       {"/after"}},
      // A missing source is skipped and the run goes on.
      {"missing source",
       {{"@missing", "/m"}, {"@b", "/b"}},
       4,
       {"record 1 failed: " + Path("missing") + " -> /m: the host file cannot be opened", "1 of 2 records done"},
       {"/b"},
       {"/m"}},
      // A card name with a control character is skipped as a missing source
      // is, and shown escaped.
      {"card names with control characters",
       {{"@a", "/new\nline"}, {"", "/esc\x1b[31m"}, {"@a", "/dir/cr\r"}, {"@b", "/b"}},
       4,
       {"record 1 failed: " + Path("a") + " -> /new\\x0aline: the card name holds a control character",
        "record 2 failed: /esc\\x1b[31m (folder): the card name holds a control character",
        "record 3 failed: " + Path("a") + " -> /dir/cr\\x0d: the card name holds a control character",
        "1 of 4 records done"},
       {"/b"},
       {"/dir"}},
  };
  int n = 0;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& [source, target] : c.records) {
      records.emplace_back(source.rfind('@', 0) == 0 ? Path(source.substr(1)) : source, target);
    }
    const std::string list = WriteList("list" + std::to_string(n++), records);
    const CommandResult r = Run({"copy-to", "--drive", "0", list});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    for (const std::string& s : c.saying) EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
    EXPECT_EQ(r.output.find_first_of("\x1b\r"), std::string::npos) << r.output;
    if (c.exitCode != 0) {
      EXPECT_EQ(r.output.find("ok\n"), std::string::npos) << r.output;
    }
    for (const std::string& p : c.onCard) EXPECT_TRUE(OnCard(p)) << p;
    for (const std::string& p : c.notOnCard) EXPECT_FALSE(OnCard(p)) << p;
  }
  ExpectClean();
}

TEST_F(CopyResultTest, CopyFromNamesTheMissingFileAndTheRecordsNeverCopied) {
  HostFile("a", "alpha");
  ASSERT_EQ(Run({"copy-to", "--drive", "0", WriteList("to", {{Path("a"), "/present"}})}).exitCode, 0);
  ASSERT_EQ(mkdir(Path("back").c_str(), 0755), 0);
  const std::string list = WriteList(
      "from", {{"/present", Path("back/one")}, {"/absent", Path("back/two")}, {"/present", Path("back/three")}});
  const CommandResult r = Run({"--json", "copy-from", "--drive", "0", list});
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_NE(r.output.find("record 2 failed: /absent -> " + Path("back/two") + ": the file is not on the card"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("1 of 3 records not copied"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"result\":\"records failed\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"not_reached\":1"), std::string::npos) << r.output;
  EXPECT_EQ(ReadHostFile(Path("back/one")), "alpha");
  struct stat st {};
  EXPECT_NE(stat(Path("back/three").c_str(), &st), 0);
}

// Failures the service reports keep exit code 1, with the error's name and
// the service's last line; a list that is no list is refused before it is sent.
TEST_F(CopyResultTest, RefusedListsAndServiceFailures) {
  HostFile("short", std::string(700, 'x'));
  CommandResult r = Run({"copy-to", "--drive", "0", Path("short")});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("700 bytes are no whole number of 512-byte records"), std::string::npos) << r.output;
  r = Run({"copy-to", "--drive", "0", Path("nothing-here")});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("does not exist"), std::string::npos) << r.output;
  r = Run({"copy-to", "--drive", "7", WriteList("l", {})});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("ERR_OPEN_DRIVE"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace ext4cmd_test
