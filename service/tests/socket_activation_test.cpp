// Socket activation: a listening socket handed over by the service manager
// (LISTEN_PID, LISTEN_FDS, the socket as descriptor 3) is the pipe; one meant
// for another process is ignored; anything else handed over is refused with
// a reason instead of being served or silently replaced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/service_process.h"

namespace {

using tavrix::testing::ReadAll;
using Result = tavrix::testing::ProgramResult;

[[nodiscard]] int ListeningSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

enum class Handed { ListeningSocket, TwoDescriptors, PlainFile };

struct Case {
  const char* name;
  Handed handed;
  bool forThisProcess;  // LISTEN_PID names the service, not another process
};

class SocketActivationTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = tavrix::testing::MakeTempDir(); }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    tavrix::testing::RemoveTree(m_dir);
  }

  // Starts the service on the pipe name `own` with what the case hands over
  // as descriptor 3 (and 4); its standard error goes to `err`.
  void Start(const Case& c, const std::string& handedPath, const std::string& own, const std::string& err) {
    int handed = c.handed == Handed::PlainFile ? ::open(err.c_str(), O_RDONLY | O_CREAT, 0600)
                                               : ListeningSocket(handedPath);
    ASSERT_GE(handed, 0) << std::strerror(errno);
    m_pid = fork();
    if (m_pid == 0) {
      if (!freopen(err.c_str(), "a", stderr) || ::dup2(handed, 3) != 3) _exit(126);
      if (c.handed == Handed::TwoDescriptors && ::dup2(handed, 4) != 4) _exit(126);
      setenv("LISTEN_PID", std::to_string(c.forThisProcess ? getpid() : getppid()).c_str(), 1);
      setenv("LISTEN_FDS", c.handed == Handed::TwoDescriptors ? "2" : "1", 1);
      setenv("TAVRIX_DRIVES", "", 1);
      const std::string service = tavrix::testing::BinaryDir() + "tavrix-service";
      execl(service.c_str(), service.c_str(), own.c_str(), nullptr);
      _exit(127);
    }
    ::close(handed);
  }

  // The service's exit status once it ended by itself, -1 while it runs.
  int ExitWithin(int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  std::string m_dir;
  pid_t m_pid = -1;
};

TEST_F(SocketActivationTest, AHandedOverSocketIsThePipeAndNothingElseIs) {
  const Case cases[] = {
      {"one listening socket", Handed::ListeningSocket, true},
      {"meant for another process", Handed::ListeningSocket, false},
      {"two descriptors", Handed::TwoDescriptors, true},
      {"a plain file", Handed::PlainFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = m_dir + "/" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string handed = dir + "/handed", own = dir + "/own", err = dir + "/service.err";
    Start(c, handed, own, err);
    if (c.handed != Handed::ListeningSocket) {
      EXPECT_GT(ExitWithin(5000), 0);
      EXPECT_NE(ReadAll(err).find("cannot listen on " + own +
                                  ": the service manager handed over something other than one listening Unix socket"),
                std::string::npos)
          << ReadAll(err);
      EXPECT_NE(access(own.c_str(), F_OK), 0) << "it made a socket of its own instead";
      continue;
    }
    // The clients reach it where the manager's socket is, and only there.
    const std::string served = c.forThisProcess ? handed : own;
    const std::string unserved = c.forThisProcess ? own : handed;
    for (int i = 0; i < 500 && ReadAll(err).find('\n') == std::string::npos; ++i) usleep(10000);
    const std::string said = ReadAll(err);
    EXPECT_EQ(said, c.forThisProcess ? "tavrix-service: listening on " + own + " (" + handed +
                                           ") (drives: none)\n"
                                     : "tavrix-service: listening on " + own + " (drives: none)\n");
    const Result listed = tavrix::testing::RunProgram("tavrix", {"--pipe", served, "list-drives"}, dir);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    if (c.forThisProcess) {
      EXPECT_NE(access(unserved.c_str(), F_OK), 0) << "it made a socket of its own as well";
    } else {
      // The socket is still open in the service (as a stray descriptor), so
      // a client is queued on it and never answered.
      const Result refused =
          tavrix::testing::RunProgram("tavrix", {"--timeout", "1", "--pipe", unserved, "list-drives"}, dir);
      EXPECT_EQ(refused.exitCode, 3) << "a socket meant for another process was served";
    }
    const Result stopped = tavrix::testing::RunProgram("tavrix", {"--pipe", served, "stop"}, dir);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(ExitWithin(5000), 0);
    // The manager's socket file is the manager's to remove.
    if (c.forThisProcess) {
      EXPECT_EQ(access(handed.c_str(), F_OK), 0) << "the service removed the manager's socket";
    }
  }
}

// The same through the service manager's own tool, where it is installed:
// it execs the service on the first connection with the variables set.
TEST_F(SocketActivationTest, TheServiceManagersToolStartsIt) {
  if (system("command -v systemd-socket-activate > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  }
  const std::string socketPath = m_dir + "/activated", err = m_dir + "/activate.err";
  m_pid = fork();
  if (m_pid == 0) {
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    setenv("TAVRIX_DRIVES", "", 1);
    const std::string service = tavrix::testing::BinaryDir() + "tavrix-service";
    execlp("systemd-socket-activate", "systemd-socket-activate", "-l", socketPath.c_str(), service.c_str(),
           (m_dir + "/own").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(10000);
  const Result listed = tavrix::testing::RunProgram("tavrix", {"--pipe", socketPath, "list-drives"}, m_dir);
  EXPECT_EQ(listed.exitCode, 0) << listed.err << ReadAll(err);
  EXPECT_NE(ReadAll(err).find("(" + socketPath + ") (drives:"), std::string::npos) << ReadAll(err);
  const Result stopped = tavrix::testing::RunProgram("tavrix", {"--pipe", socketPath, "stop"}, m_dir);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(ExitWithin(5000), 0);
}

}  // namespace
