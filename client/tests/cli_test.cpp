// `tavrix` run as a user runs it: help and version, options anywhere, usage
// errors that name the option, and the cause of a failed connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/card_check_report.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "tests/json_query.h"
#include "tests/service_process.h"

namespace {

using Result = tavrix::testing::ProgramResult;

// Runs bin/tavrix with `args` in folder `cwd`.
Result RunTavrix(const std::vector<std::string>& args, const std::string& cwd) {
  return tavrix::testing::RunProgram("tavrix", args, cwd, {.cwd = cwd, .env = {}});
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = tavrix::testing::MakeTempDir(); }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string m_dir;
};

struct Case {
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // found in standard output ("" : no check)
  std::string err;  // found in standard error
};

void Check(const Case& c, const Result& r) {
  std::string line;
  for (const auto& a : c.args) line += a + " ";
  EXPECT_EQ(r.exitCode, c.exitCode) << line << "\nout: " << r.out << "\nerr: " << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\nout: " << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nerr: " << r.err;
}

// Every program prints its help and version on standard output with exit
// code 0, long and short.
TEST_F(CliTest, EveryProgramAnswersHelpAndVersion) {
  struct ProgramCase {
    std::string program, option, out;
  };
  const std::vector<ProgramCase> cases = {
      {"tavrix", "--help", "usage: tavrix"},           {"tavrix", "-h", "usage: tavrix"},
      {"tavrix", "--version", "tavrix 1.0.0\n"},        {"tavrix", "-V", "tavrix 1.0.0\n"},
      {"tavrix-service", "--help", "usage: tavrix-service"}, {"tavrix-service", "-V", "tavrix-service 1.0.0\n"},
      {"tavrix-ext4", "--help", "usage: tavrix-ext4"}, {"tavrix-ext4", "-h", "usage: tavrix-ext4"},
      {"tavrix-ext4", "--version", "tavrix-ext4 1.0.0\n"}, {"tavrix-ext4", "-V", "tavrix-ext4 1.0.0\n"},
      {"tavrix-diskpart", "--help", "usage: tavrix-diskpart /s SCRIPT"},
      {"tavrix-diskpart", "-h", "usage: tavrix-diskpart /s SCRIPT"},
      {"tavrix-diskpart", "--version", "tavrix-diskpart 1.0.0\n"},
      {"tavrix-diskpart", "-V", "tavrix-diskpart 1.0.0\n"},
  };
  for (const ProgramCase& c : cases) {
    const Result r = tavrix::testing::RunProgram(c.program, {c.option}, m_dir);
    EXPECT_EQ(r.exitCode, 0) << c.program << " " << c.option << "\nerr: " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.program << " " << c.option << "\nout: " << r.out;
    EXPECT_EQ(r.err, "") << c.program << " " << c.option;
  }
  // Without a command the tools still say how they are used, on standard
  // error with the usage exit code.
  for (const std::string program : {"tavrix-ext4", "tavrix-diskpart"}) {
    const Result r = tavrix::testing::RunProgram(program, {}, m_dir);
    EXPECT_EQ(r.exitCode, 2) << program;
    EXPECT_NE(r.err.find("usage: " + program), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << program;
  }
}

TEST_F(CliTest, HelpVersionAndUsageErrors) {
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tavrix 1.0.0", ""},
      {{"-h"}, 0, "subcommands:", ""},
      {{"--help"}, 0, "Exit codes: 0 done", ""},
      {{"format", "--help"}, 0, "usage: tavrix format --drive N", ""},
      {{"copy-to", "-h"}, 0, "usage: tavrix copy-to --drive N [--verify] LIST", ""},
      {{"list-drives", "--version"}, 0, "tavrix 1.0.0", ""},
      // Options after the subcommand are options, not data.
      {{"list", "--drive", "2", "--help"}, 0, "usage: tavrix list", ""},
      {{}, 2, "", "usage: tavrix"},
      {{"frobnicate"}, 2, "", "unknown subcommand frobnicate\n"},
      // A near miss is named; a word near none is not.
      {{"formt", "--drive", "0"}, 2, "", "unknown subcommand formt; did you mean format?\n"},
      {{"lsit-drives"}, 2, "", "unknown subcommand lsit-drives; did you mean list-drives?\n"},
      {{"copy"}, 2, "", "unknown subcommand copy; did you mean copy-to?\n"},
      {{"chek"}, 2, "", "did you mean check?\n"},
      {{"xy"}, 2, "", "unknown subcommand xy\n"},
      {{"-V"}, 0, "tavrix 1.0.0\n", ""},
      {{"list-drives", "--bogus"}, 2, "", "tavrix list-drives: unknown option --bogus"},
      {{"--bogus", "list-drives"}, 2, "", "unknown option --bogus"},
      {{"copy-to", "--drive"}, 2, "", "option --drive needs a value (N)"},
      {{"copy-to", "--drive", "x", "l"}, 2, "", "--drive takes a drive number"},
      {{"list-drives", "--quiet=1"}, 2, "", "option --quiet takes no value"},
      {{"--timeout", "0", "list-drives"}, 2, "", "option --timeout takes a whole number of seconds from 1 to 86400"},
      {{"list-drives", "--timeout", "2s"},
       2,
       "",
       "--timeout takes a whole number of seconds from 1 to 86400, not \"2s\""},
      {{"--timeout"}, 2, "", "option --timeout needs a value (SECONDS)"},
      // The card commands open the card in their own connection.
      {{"format", "--quick"}, 2, "", "name it with --drive N"},
      {{"copy-from", "l"}, 2, "", "name it with --drive N"},
      {{"format", "--drive", "0", "--quick", "--p1-sectors", "5"}, 2, "", "--quick takes no other format option"},
      {{"format", "--drive", "0", "--quick", "--verify"}, 2, "", "--quick takes no other format option"},
      {{"format", "--drive", "0", "--quick", "--no-verify"}, 2, "", "--quick takes no other format option"},
      {{"format", "--drive", "0", "--all-chunks", "--written-chunks-only"},
       2,
       "",
       "--all-chunks and --written-chunks-only exclude each other"},
      {{"format", "--drive", "0", "--verify", "--no-verify"}, 2, "", "--no-verify and --verify exclude each other"},
      {{"format", "--help"}, 0, "--all-chunks", ""},
      {{"make-copy-list", "--drive", "0", "a", "/b", "c"}, 2, "", "--drive reads the card's tree: it goes with --from"},
      {{"copy-from", "--drive", "0", "--verify", "x.list"}, 2, "", "--verify"},
      {{"format", "--drive", "0", "--p1-sectors", "65536", "--p2-sectors", "8192"}, 2, "", "--boot PATH is needed"},
      {{"check", "--help"}, 0, "usage: tavrix check --drive N [--boot PATH]", ""},
      {{"--help"}, 0, "6 check: the card is damaged", ""},
      {{"check"}, 2, "", "name it with --drive N"},
      {{"check", "--drive", "0", "stray"}, 2, "", "tavrix check: unexpected argument stray"},
      {{"check", "--drive", "0", "--rootfs", m_dir + "/none.img"},
       2,
       "",
       "the root image " + m_dir + "/none.img does not exist"},
  };
  for (const Case& c : cases) Check(c, RunTavrix(c.args, m_dir));
  // "tavrix list --drive 2 --help" once made a listing named "--help".
  struct stat st {};
  EXPECT_NE(stat((m_dir + "/--help").c_str(), &st), 0);
}

// A second --drive once silently replaced the first, for every command; a
// list with a hole, a word or a card named twice cannot be carried out
// either.  Nothing is sent: the pipe does not exist, and the code is 2, not 3.
TEST_F(CliTest, RepeatedDrivesAndBadListsAreRefused) {
  const std::string none = m_dir + "/none";
  ASSERT_TRUE(std::ofstream(m_dir + "/l.list").good());
  ASSERT_TRUE(std::ofstream(m_dir + "/boot.bin") << "\xED\xFE\xED\xFE boot");
  const std::string twice = "option --drive is given twice (0 and 1); it takes one value";
  const std::string severalHint = twice + ": name several drives in one, --drive 0,1";
  const std::vector<std::string> full = {"--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", "boot.bin"};
  const auto format = [&full](std::vector<std::string> args) {
    args.insert(args.begin(), "format");
    args.insert(args.end(), full.begin(), full.end());
    return args;
  };
  const std::vector<Case> cases = {
      {format({"--drive", "0", "--drive", "1"}), 2, "", severalHint},
      {{"format", "--drive", "0", "--quick", "--drive=1"}, 2, "", severalHint},
      {{"copy-to", "--drive", "0", "--drive", "1", "l.list"}, 2, "", severalHint},
      {{"check", "--drive", "0", "--drive", "1"}, 2, "", severalHint},
      {{"copy-from", "--drive", "0", "--drive", "1", "l.list"}, 2, "", twice + "\nusage: tavrix copy-from"},
      {{"list", "--drive", "0", "--drive", "1", "-"}, 2, "", twice + "\nusage: tavrix list"},
      {format({"--drive", "0", "--rootfs", "a.img", "--rootfs", "b.img"}), 2, "",
       "option --rootfs is given twice (a.img and b.img)"},
      {{"format", "--drive", "0,2,0", "--quick"}, 2, "", "drive 0 is named twice in --drive 0,2,0"},
      {{"copy-to", "--drive", "0,,2", "l.list"}, 2, "", "separated by commas, with none left out: \"0,,2\""},
      {{"check", "--drive", "1,x"}, 2, "", "\"x\" in \"1,x\" is none\nusage: tavrix check"},
      // The commands that read a card into host files take one drive.
      {{"copy-from", "--drive", "0,1", "l.list"}, 2, "", "--drive takes a drive number, not \"0,1\""},
      {{"list", "--drive", "0,1", "-"}, 2, "", "--drive takes a drive number, not \"0,1\""},
      // One file for the ext4 image of every card would be overwritten.
      {format({"--drive", "0,1", "--ext4-image", m_dir + "/e.img"}), 2, "", "--ext4-image names one file"},
  };
  for (Case c : cases) {
    c.args.insert(c.args.begin(), {"--pipe", none});
    Check(c, RunTavrix(c.args, m_dir));
  }
}

// A recipe as the executable reads it, from a folder other than the working
// one: a whole recipe gets as far as the service (exit 3: none runs), its
// paths are its folder's, the line's options win, and a faulty or missing
// recipe is a usage error (2) before anything is sent.
TEST_F(CliTest, FormatTakesARecipeFromItsFolder) {
  const std::string none = m_dir + "/none";
  const std::string lab = m_dir + "/lab";
  ASSERT_EQ(mkdir(lab.c_str(), 0755), 0);
  ASSERT_TRUE(std::ofstream(lab + "/boot.bin") << "\xED\xFE\xED\xFE boot");
  const auto recipe = [&lab](const std::string& name, const std::string& text) {
    std::ofstream(lab + "/" + name) << text;
    return "lab/" + name;
  };
  const std::string sizes = "p1_sectors = 65536\np2_sectors = 8192\n";
  const std::string whole = recipe("whole.toml", sizes + "boot = \"boot.bin\"\n");
  const std::string noRoot = recipe("no-root.toml", sizes + "boot = \"boot.bin\"\nrootfs = \"root.img\"\n");
  const std::string faulty = recipe("faulty.toml", sizes + "boot = \"boot.bin\"\nverify = 1\n");
  const std::string broken = recipe("broken.toml", "boot = \"boot.bin\n");
  const std::vector<Case> cases = {
      {{"format", "--drive", "0", "--recipe", whole}, 3, "", "no service at that name"},
      {{"format", "--drive", "0,1", "--recipe", whole}, 3, "", "no service at that name"},
      // The recipe's relative path is its folder's; the line's is the working folder's.
      {{"format", "--drive", "0", "--recipe", noRoot}, 2, "", "the root image " + lab + "/root.img does not exist"},
      {{"format", "--drive", "0", "--recipe", whole, "--boot", "other.bin"},
       2,
       "",
       "the boot image " + m_dir + "/other.bin does not exist"},
      {{"format", "--drive", "0", "--recipe", faulty},
       2,
       "",
       "tavrix format: " + faulty + ":4: verify takes true or false"},
      {{"format", "--drive", "0", "--recipe", broken}, 2, "", "tavrix format: " + broken + ":1: not valid TOML: "},
      {{"format", "--drive", "0", "--recipe", "lab/none.toml"}, 2, "", "the recipe lab/none.toml does not exist"},
      {{"format", "--drive", "0", "--recipe", "lab"}, 2, "", "the recipe lab is a folder, not a file"},
      {{"format", "--drive", "0", "--quick", "--recipe", whole}, 2, "", "--quick takes no other format option"},
      // A faulty recipe is refused even where the line names every input.
      {{"format", "--drive", "0", "--recipe", faulty, "--verify"}, 2, "", faulty + ":4: "},
  };
  for (Case c : cases) {
    c.args.insert(c.args.begin(), {"--pipe", none});
    Check(c, RunTavrix(c.args, m_dir));
  }
}

// Exit code 3 says that the service was not reached, and why.
TEST_F(CliTest, CannotConnectSaysWhy) {
  ASSERT_TRUE(std::ofstream(m_dir + "/plain-file").good());
  // A socket file that nobody listens on (a service that died).
  const std::string stale = m_dir + "/stale.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  const std::vector<Case> cases = {
      {{"--pipe", m_dir + "/none", "list-drives"}, 3, "", "no service at that name"},
      {{"list-drives", "--pipe", m_dir + "/none"}, 3, "", "no service at that name"},  // --pipe after the subcommand
      {{"list-drives", "--pipe=" + m_dir + "/plain-file"}, 3, "", "not a pipe or socket"},
      {{"-p", stale, "list-drives"}, 3, "", "no service is listening on it"},
      {{"--pipe", m_dir + "/none", "copy-to", "--drive", "0", m_dir + "/plain-file"}, 3, "", "cannot connect"},
  };
  for (const Case& c : cases) Check(c, RunTavrix(c.args, m_dir));
}

// With --json a script reads exactly one JSON object on standard output for
// every outcome: usage errors, no service, and the commands that once
// answered in text (open, raw) or not at all.  Judged by Python's parser.
TEST_F(CliTest, JsonAnswersEveryOutcomeWithOneObject) {
  tavrix::testing::ServiceProcess service;
  const std::string none = m_dir + "/none";
  struct JsonCase {
    std::vector<std::string> args;
    int exitCode;
    std::string facts;  // (command, result, exit_code, error name) as Python shows them
  };
  const std::vector<JsonCase> cases = {
      {{"--json", "frobnicate"}, 2, "(None, 'usage error', 2, 'usage')"},
      {{"--json"}, 2, "(None, 'usage error', 2, 'usage')"},
      {{"list-drives", "--bogus", "--json"}, 2, "('list-drives', 'usage error', 2, 'usage')"},
      {{"--json", "copy-to", "--drive"}, 2, "('copy-to', 'usage error', 2, 'usage')"},
      {{"--json", "format", "--quick"}, 2, "('format', 'usage error', 2, 'usage')"},
      {{"--json", "--pipe", none, "list-drives"}, 3, "('list-drives', 'failed', 3, 'no connection')"},
      {{"--json", "--pipe", none, "open", "3"}, 3, "('open', 'failed', 3, 'no connection')"},
      {{"--json", "--pipe", none, "raw", "5"}, 3, "('raw', 'failed', 3, 'no connection')"},
      {{"--json", "--pipe", none, "format", "--drive", "0", "--quick"}, 3, "('format', 'failed', 3, 'no connection')"},
      {{"--json", "--pipe", service.Pipe(), "open", "5"}, 1, "('open', 'failed', 1, 'ERR_OPEN_DRIVE')"},
      {{"--json", "--pipe", service.Pipe(), "raw", "2", "5"}, 1, "('raw', 'failed', 1, 'ERR_OPEN_DRIVE')"},
      {{"--json", "--pipe", service.Pipe(), "list", "--drive", "5", "-"}, 1, "('list', 'failed', 1, 'ERR_OPEN_DRIVE')"},
      {{"--json", "--pipe", none, "list", "--drive", "5"}, 3, "('list', 'failed', 3, 'no connection')"},
      {{"--json", "--pipe", service.Pipe(), "copy-to", "--drive", "5", none},
       2,
       "('copy-to', 'usage error', 2, 'usage')"},
  };
  const std::string facts = "(o['command'], o['result'], o['exit_code'], o['error']['name'] if o['error'] else None)";
  std::vector<Result> results;
  std::vector<std::pair<std::string, std::string>> queries;
  for (const JsonCase& c : cases) {
    results.push_back(RunTavrix(c.args, m_dir));
    queries.emplace_back(results.back().out, facts);
  }
  // The reason is named, and a failed reply says what the service said.
  const Result usage = RunTavrix({"--json", "list-drives", "--bogus"}, m_dir);
  queries.emplace_back(usage.out, "o['error']['meaning']");
  const Result raw = RunTavrix({"--json", "--pipe", service.Pipe(), "raw", "2", "5"}, m_dir);
  queries.emplace_back(raw.out, "(o['request'], o['reply']['command'] & 0xFF000000)");
  // A listing stays an array.
  const Result drives = RunTavrix({"--json", "--pipe", service.Pipe(), "list-drives"}, m_dir);
  EXPECT_EQ(drives.exitCode, 0);
  queries.emplace_back(drives.out, "o");

  const std::vector<std::string> answers = tavrix::testing::JsonQueries(m_dir, queries);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const JsonCase& c = cases[i];
    const Result& r = results[i];
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << line << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_EQ(answers[i], c.facts) << line << "\nout: " << r.out;
    // The words for people stay on standard error.
    EXPECT_NE(r.err, "") << line;
  }
  EXPECT_EQ(answers[cases.size()], "'unknown option --bogus'") << usage.out;
  EXPECT_EQ(answers[cases.size() + 1], "(" + std::to_string(CMD_OPEN_DRIVE | 5) + ", " +
                                           std::to_string(kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE) + ")")
      << raw.out;
  EXPECT_EQ(answers[cases.size() + 2], "[]") << drives.out;
}

TEST_F(CliTest, ListDrivesAgainstTheService) {
  tavrix::testing::ServiceProcess service;
  const Case cases[] = {
      {{"list-drives", "--pipe", service.Pipe()}, 0, "no removable drives", ""},
      {{"--json", "list-drives", "--pipe", service.Pipe()}, 0, "[]", ""},
      {{"open", "5", "--pipe", service.Pipe()}, 1, "", "ERR_OPEN_DRIVE"},
  };
  for (const Case& c : cases) Check(c, RunTavrix(c.args, m_dir));
}

// A card whose partition 6 holds no ext4 (here after a quick format): the
// copies say so as the listing does, in one line that names the partition,
// where they once showed only the kit's "EXT:ext4_mount: rc = 5".
TEST_F(CliTest, CopiesOnACardWithoutTheDataFileSystemSaySo) {
  const std::string card = m_dir + "/card.img", list = m_dir + "/empty.list";
  ASSERT_TRUE(std::ofstream(card).good());
  ASSERT_EQ(truncate(card.c_str(), 256 << 20), 0);
  ASSERT_TRUE(std::ofstream(list).good());
  tavrix::testing::ServiceProcess service("0=" + card);
  const Result quick = RunTavrix({"--pipe", service.Pipe(), "format", "--drive", "0", "--quick"}, m_dir);
  ASSERT_EQ(quick.exitCode, 0) << quick.out << quick.err;
  const std::string why = " failed: partition 6 holds no file system the service can read\n";
  const std::string last = "tavrix: the service's last log line: EXT:";
  const Case cases[] = {
      {{"list", "--drive", "0", "-"}, 1, "", last + "ListFiles" + why},
      {{"copy-to", "--drive", "0", list},
       1,
       "",
       "tavrix: failed: ERR_COPY (0x12): the copy failed\n" + last + "CopyToDisk" + why},
      {{"copy-from", "--drive", "0", list},
       1,
       "",
       "tavrix: failed: ERR_COPY (0x12): the copy failed\n" + last + "CopyFromDisk" + why},
  };
  for (Case c : cases) {
    c.args.insert(c.args.begin(), {"--pipe", service.Pipe()});
    const Result r = RunTavrix(c.args, m_dir);
    Check(c, r);
    EXPECT_EQ((r.out + r.err).find("rc = "), std::string::npos) << "a kit code reached the user:\n" << r.out << r.err;
  }
}

// A fixed disk named as a drive is refused as one, before anything opens it
// for writing.  The machine's own fixed disk (sysfs says so) stands in, so
// nothing here may write: only opening it is asked for.
TEST_F(CliTest, AFixedDiskIsRefusedAsOne) {
  const std::string fixed = tavrix::testing::FixedDiskOfThisMachine();
  if (fixed.empty()) GTEST_SKIP() << "no fixed disk on this machine";
  const std::string card = m_dir + "/card.img";
  ASSERT_EQ(std::system(("truncate -s 64M " + card).c_str()), 0);
  tavrix::testing::ServiceProcess service("0=" + fixed + ",1=" + card);
  const Case cases[] = {
      {{"open", "0", "--pipe", service.Pipe()}, 1, "", "PHY:Drive 0 is a fixed disk, not a removable card"},
      {{"open", "1", "--pipe", service.Pipe()}, 0, "", ""},
  };
  for (const Case& c : cases) Check(c, RunTavrix(c.args, m_dir));
}

// The service serves one client at a time: a second one waits in its
// queue, and once showed a blank screen for as long as the first took.  It
// now says that it waits; --timeout gives up the wait with the exit code of
// an unreachable service, and without it the client goes on once its turn
// comes.  The first client holds the service by sending nothing.
TEST_F(CliTest, ABusyServiceIsWaitedForAndTimeoutGivesUp) {
  tavrix::testing::ServiceProcess service;
  const auto hold = [&service] {
    // Not inherited by the client run meanwhile, which would hold it on.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, service.Pipe().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const std::string waiting = "tavrix: the service is serving another client; waiting";
  struct BusyCase {
    const char* name;
    std::vector<std::string> args;
    int releaseAfterMs;  // the first client goes away then; -1: not during the run
    Case expected;
    int atMostSeconds;
    int queuedAhead = 0;  // more clients waiting before this one, never served during the run
  };
  const std::vector<BusyCase> cases = {
      {"gives up", {"--timeout", "2", "list-drives"}, -1,
       {{}, 3, "", waiting + " (up to 2 s, --timeout)\ntavrix: gave up waiting for the service after 2 s (--timeout)"},
       8},
      // The wait is for the first frame: the command then runs to its end.
      {"its turn comes", {"list-drives", "--timeout", "20"}, 2500, {{}, 0, "no removable drives", waiting}, 15},
      {"its turn comes, unbounded", {"list-drives"}, 2500, {{}, 0, "no removable drives", waiting}, 15},
      // Behind more waiting clients than a queue of one holds, the client
      // once hung inside its connect, where no --timeout reached it.
      {"gives up behind a queue", {"--timeout", "2", "list-drives"}, -1,
       {{}, 3, "", waiting + " (up to 2 s, --timeout)\ntavrix: gave up waiting for the service after 2 s (--timeout)"},
       8, 2},
      // A quick service says nothing of waiting.
      {"not busy", {"--timeout", "1", "list-drives"}, 0, {{}, 0, "no removable drives", ""}, 8},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = hold();
    std::vector<int> queued;
    for (int i = 0; i < c.queuedAhead; ++i) queued.push_back(hold());
    // Should the client hang all the same, the clients ahead go after the
    // time the case allows, so that the run ends and the times tell.
    std::atomic<bool> ran{false};
    std::thread watchdog([&queued, &ran, held, seconds = c.atMostSeconds] {
      for (int i = 0; i < seconds * 10 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ran) return;
      shutdown(held, SHUT_RDWR);
      for (const int fd : queued) shutdown(fd, SHUT_RDWR);
    });
    std::thread release;
    if (c.releaseAfterMs == 0) {
      close(held);
    } else if (c.releaseAfterMs > 0) {
      release = std::thread([held, ms = c.releaseAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        close(held);
      });
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--pipe", service.Pipe()});
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunTavrix(args, m_dir);
    const auto took = std::chrono::steady_clock::now() - start;
    ran = true;
    watchdog.join();
    for (const int fd : queued) close(fd);
    if (release.joinable()) release.join();
    if (c.releaseAfterMs < 0) close(held);
    Case expected = c.expected;
    expected.args = args;
    Check(expected, r);
    if (c.releaseAfterMs == 0) {
      EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
    }
    EXPECT_LT(took, std::chrono::seconds(c.atMostSeconds));
  }
}

// Partition types by name, on a GPT card and an MBR card made by sfdisk
// (no volume manager here: the label comes from the FAT boot sector, and
// these cards have none).
TEST_F(CliTest, ListDrivesNamesThePartitionTypes) {
  const std::string gpt = m_dir + "/gpt.img", mbr = m_dir + "/mbr.img";
  const std::string make =
      "truncate -s 64M " + gpt + " " + mbr +
      " && printf 'label: gpt\\nsize=8M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
      "size=8M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\nsize=8M, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | "
      "sfdisk -q " +
      gpt + " && printf 'label: dos\\nstart=2048, size=30000, type=c\\n' | sfdisk -q " + mbr;
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  tavrix::testing::ServiceProcess service("0=" + gpt + ",1=" + mbr);
  const Result text = RunTavrix({"list-drives", "--pipe", service.Pipe()}, m_dir);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The device path of each drive, from the service's log line.
  for (const std::string& expected : {"drive 0: 64.0 MiB (67108864 bytes), label \"\", GPT, device " + gpt + "\n",
                                      "drive 1: 64.0 MiB (67108864 bytes), label \"\", MBR, device " + mbr + "\n"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << " in\n" << text.out;
  }
  EXPECT_EQ(text.out.find("PHY:"), std::string::npos) << text.out;
  EXPECT_EQ(text.err.find("PHY:"), std::string::npos) << text.err;
  for (const char* expected : {"drive 0: 64.0 MiB (67108864 bytes), label \"\", GPT",
                               "partition 1: 8.0 MiB at 1.0 MiB (offset 1048576, 8388608 bytes) type 0x06 (basic data)",
                               "partition 2: 8.0 MiB at 9.0 MiB (offset 9437184, 8388608 bytes) type 0x83 (ext4 data partition)",
                               "partition 3: 8.0 MiB at 17.0 MiB (offset 17825792, 8388608 bytes) type 0x00 (other)",
                               "drive 1: 64.0 MiB (67108864 bytes), label \"\", MBR",
                               "partition 1: 14.6 MiB at 1.0 MiB (offset 1048576, 15360000 bytes) type 0x0C (FAT32)"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << " in\n" << text.out;
  }
  const Result json = RunTavrix({"--json", "list-drives", "--pipe", service.Pipe()}, m_dir);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  for (const char* expected :
       {"\"table\":\"gpt\"",
        "\"number\":2,\"offset\":9437184,\"bytes\":8388608,\"type\":131,\"type_name\":\"ext4 data partition\"",
        "\"table\":\"mbr\"", "\"type\":12,\"type_name\":\"FAT32\""}) {
    EXPECT_NE(json.out.find(expected), std::string::npos) << expected << " in\n" << json.out;
  }
  EXPECT_EQ(tavrix::testing::JsonQuery(m_dir, json.out, "[(d['drive'], d['device']) for d in o]"),
            "[(0, '" + gpt + "'), (1, '" + mbr + "')]");
  EXPECT_EQ(json.err.find("PHY:"), std::string::npos) << json.err;
  // The cards' commands ask ListDrives how many cards run at once: its log
  // lines stay out of their output.
  const Result several = RunTavrix({"check", "--drive", "0,1", "--pipe", service.Pipe()}, m_dir);
  EXPECT_NE(several.out.find("drive  result"), std::string::npos) << several.out << several.err;
  EXPECT_EQ(several.out.find("PHY:device"), std::string::npos) << several.out;
  EXPECT_EQ(several.err.find("PHY:device"), std::string::npos) << several.err;
  // The same from a service that serves several cards at once.
  tavrix::testing::ServiceProcess sessions("0=" + gpt + ",1=" + mbr, {"--sessions", "2"});
  const Result both = RunTavrix({"check", "--drive", "0,1", "--pipe", sessions.Pipe()}, m_dir);
  EXPECT_NE(both.out.find("drive  result"), std::string::npos) << both.out << both.err;
  EXPECT_EQ((both.out + both.err).find("PHY:device"), std::string::npos) << both.out << both.err;
  const Result listed = RunTavrix({"--json", "list-drives", "--pipe", sessions.Pipe()}, m_dir);
  EXPECT_EQ(tavrix::testing::JsonQuery(m_dir, listed.out, "[d['device'] for d in o]"),
            "['" + gpt + "', '" + mbr + "']");
}

}  // namespace

namespace {

// A service from before the card check answers the check's first, empty
// request as a listing (ERR_LIST): the client stops there and never sends
// the request whose first path an old service would write its listing to.
TEST_F(CliTest, CheckStopsAtAServiceThatDoesNotKnowIt) {
  const std::string socketPath = m_dir + "/old.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::vector<std::uint32_t> commands;
  std::vector<std::int32_t> lengths;
  std::thread oldService([&] {
    const int peer = accept(listener, nullptr, nullptr);
    std::array<std::uint8_t, kIoBufferSize> frame{};
    while (recv(peer, frame.data(), kHeaderSize, MSG_WAITALL) == static_cast<ssize_t>(kHeaderSize)) {
      const FrameHeader request = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
      if (request.Length > 0)
        recv(peer, frame.data() + kHeaderSize, static_cast<std::size_t>(request.Length), MSG_WAITALL);
      commands.push_back(request.Command);
      lengths.push_back(request.Length);
      const bool listing = (request.Command & kCodeMask) == CMD_LIST_FILES;
      FrameHeader reply{FRAME_MAGIC, 0,
                        kReplyFlag | (listing ? FailedCommand(request.Command, ERR_LIST) : request.Command),
                        request.Value};
      EncodeHeader(reply, std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
      send(peer, frame.data(), kHeaderSize, MSG_NOSIGNAL);
    }
    close(peer);
  });
  ASSERT_TRUE(std::ofstream(m_dir + "/boot.bin") << "\xED\xFE\xED\xFE boot");
  const Result r = RunTavrix({"--pipe", socketPath, "check", "--drive", "0", "--boot", m_dir + "/boot.bin"}, m_dir);
  oldService.join();
  close(listener);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("the service does not know the card check"), std::string::npos) << r.err;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], CMD_OPEN_DRIVE | 0);
  EXPECT_EQ(commands[1], CMD_LIST_FILES | kCheckCardFlag);
  EXPECT_EQ(lengths[1], 0);  // no path that a listing could be written to
}

}  // namespace
