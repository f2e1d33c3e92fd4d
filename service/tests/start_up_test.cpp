// tavrix-service's command line and start-up: help and version, one line
// saying where it listens, and a message and a non-zero exit when it cannot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service_process.h"

namespace {

using tavrix::testing::ReadAll;
using Result = tavrix::testing::ProgramResult;

// Runs the service with `args` for one that ends by itself.
Result RunService(const std::vector<std::string>& args, const std::string& dir) {
  return tavrix::testing::RunProgram("tavrix-service", args, dir, {.cwd = "", .env = {{"TAVRIX_DRIVES", ""}}});
}

// The service's first line on standard error (where it listens and which
// drives it serves), started on `pipe` with `table` as its drive table
// (nothing: it looks for drives itself); `err` catches standard error.
std::string StartUpLine(const std::string& pipe, const std::string& err, const std::optional<std::string>& table) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (table) {
      setenv("TAVRIX_DRIVES", table->c_str(), 1);
    } else {
      unsetenv("TAVRIX_DRIVES");
    }
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    const std::string service = tavrix::testing::BinaryDir() + "tavrix-service";
    execl(service.c_str(), service.c_str(), pipe.c_str(), nullptr);
    _exit(127);
  }
  std::string said;
  for (int i = 0; i < 500 && said.find('\n') == std::string::npos; ++i) {
    usleep(10000);
    said = ReadAll(err);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return said;
}

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = tavrix::testing::MakeTempDir(); }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string m_dir;
};

TEST_F(StartUpTest, HelpVersionAndArgumentsThatAreNoPipeName) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: tavrix-service [PIPE]", ""},
      // Once a service on a socket named "-h".
      {{"-h"}, 0, "usage: tavrix-service [PIPE]", ""},
      {{"--version"}, 0, "tavrix-service 1.0.0", ""},
      {{"-x"}, 2, "", "unexpected argument \"-x\""},
      {{"--sessions"}, 2, "", "--sessions needs a number"},
      {{"--sessions", "0"}, 2, "", "--sessions \"0\": expected a number from 1 to 16"},
      {{"--sessions=17"}, 2, "", "--sessions \"17\": expected a number from 1 to 16"},
      {{"--sessions", "2x"}, 2, "", "expected a number from 1 to 16"},
      {{"--sessions", "-1"}, 2, "", "expected a number from 1 to 16"},
      {{"--sessions", "2", "--sessions=3"}, 2, "", "--sessions is given twice"},
  };
  for (const Case& c : cases) {
    const Result r = RunService(c.args, m_dir);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(access((m_dir + "/-h").c_str(), F_OK), 0);
}

TEST_F(StartUpTest, SaysWhereItListensAndWhyItCannot) {
  tavrix::testing::ServiceProcess running;
  ASSERT_TRUE(running.Running());
  struct Case {
    std::string pipe;
    std::string err;
  };
  const Case cases[] = {
      {running.Pipe(), "cannot listen on " + running.Pipe() + ": a service is listening on that name already"},
      {m_dir + "/no/such/folder/pipe", "the socket's folder does not exist"},
  };
  for (const Case& c : cases) {
    const Result r = RunService({c.pipe}, m_dir);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_TRUE(running.Running());

  // One line on standard error says where it listens and which drives it
  // serves (standard output carries the reply lines alone).
  const std::string err = m_dir + "/listening.err", pipe = m_dir + "/pipe";
  EXPECT_EQ(StartUpLine(pipe, err, "3=" + err), "tavrix-service: listening on " + pipe + " (drives: 3=" + err + ")\n");
}

// The start-up line names the drives the service would open: discovery's
// fixed disks are left out (the system disk is never shown as drive 0), and
// a fixed disk named in the table is marked as refused.
TEST_F(StartUpTest, TheStartUpLineNeverOffersAFixedDisk) {
  const std::string fixed = tavrix::testing::FixedDiskOfThisMachine();
  if (fixed.empty()) GTEST_SKIP() << "no fixed disk on this machine";
  struct Case {
    const char* name;
    const char* table;  // nullptr: discovery
    std::string drives;
  };
  const std::string card = m_dir + "/card.img";
  { std::ofstream(card) << "x"; }
  const Case cases[] = {
      {"discovery", nullptr, ""},
      {"named", "", "0=" + fixed + " (a fixed disk, not a removable card: refused), 1=" + card},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = m_dir + "/start-up-" + c.name + ".err", pipe = m_dir + "/pipe-" + c.name;
    const std::string said =
        StartUpLine(pipe, err, c.table == nullptr ? std::nullopt : std::optional("0=" + fixed + ",1=" + card));
    const std::string prefix = "tavrix-service: listening on " + pipe + " (drives: ";
    ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
    if (c.table != nullptr) {
      EXPECT_EQ(said, prefix + c.drives + ")\n");
    } else {
      // Whatever removable drives this machine has, the fixed one is not among them.
      EXPECT_EQ(said.find(fixed + ","), std::string::npos) << said;
      EXPECT_EQ(said.find(fixed + ")"), std::string::npos) << said;
      EXPECT_NE(said.find(" (drives: "), std::string::npos) << said;
    }
  }
}

// `tavrix stop` ends the service and returns once it has ended; the socket
// file goes with the service, also when a signal ends it.
TEST_F(StartUpTest, StopAndEndingSignalsLeaveNoSocketBehind) {
  {
    tavrix::testing::ServiceProcess service("", {"--sessions", "2"});
    ASSERT_TRUE(service.Running());
    const Result stopped = tavrix::testing::RunProgram("tavrix", {"--pipe", service.Pipe(), "stop"}, m_dir);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "tavrix: the service has ended\n");
    // Ended already when stop returned.
    EXPECT_EQ(service.WaitForExit(5000), 0);
    EXPECT_NE(access(service.Pipe().c_str(), F_OK), 0) << "the socket file stayed";
    const Result again = tavrix::testing::RunProgram("tavrix", {"--pipe", service.Pipe(), "stop"}, m_dir);
    EXPECT_EQ(again.exitCode, 3);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    tavrix::testing::ServiceProcess service;
    ASSERT_TRUE(service.Running());
    ASSERT_EQ(access(service.Pipe().c_str(), F_OK), 0);
    service.Signal(signal);
    EXPECT_EQ(service.WaitForExit(), 128 + signal);
    EXPECT_NE(access(service.Pipe().c_str(), F_OK), 0) << "the socket file stayed";
  }
}

}  // namespace
