#include "tests/service_process.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

namespace tavrix::testing {

std::string BinaryDir() {
  // Tests run from build/...; the executables are in build/bin beside them.
  return std::string(TAVRIX_BIN_DIR) + "/";
}

std::string MakeTempDir() {
  std::string pattern = platform::TempFolder() + "tavrix-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

ServiceProcess::ServiceProcess(const std::string& drives, const std::vector<std::string>& extraArgs) {
  m_dir = MakeTempDir();
  m_socket = m_dir + "/pipe";
  m_stdoutPath = m_dir + "/stdout.txt";
  m_pid = fork();
  if (m_pid == 0) {
    setenv("TAVRIX_DRIVES", drives.c_str(), 1);
    setenv("TMPDIR", m_dir.c_str(), 1);
    FILE* out = freopen(m_stdoutPath.c_str(), "w", stdout);
    (void)out;
    std::vector<std::string> args{BinaryDir() + "tavrix-service", m_socket};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Ready once the socket exists.
  for (int i = 0; i < 500 && !std::filesystem::exists(m_socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceProcess::~ServiceProcess() {
  Kill();
  RemoveTree(m_dir);
}

void ServiceProcess::Kill() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

void ServiceProcess::Signal(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

bool ServiceProcess::Running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

int ServiceProcess::WaitForExit(int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string FixedDiskOfThisMachine() {
  std::ifstream list("/proc/partitions");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    unsigned major = 0, minor = 0;
    unsigned long long blocks = 0;
    std::string name;
    if (!(fields >> major >> minor >> blocks >> name)) continue;
    const std::string sys = "/sys/block/" + name;
    if (access((sys + "/removable").c_str(), R_OK) != 0) continue;  // a partition
    if (name.rfind("loop", 0) == 0 || name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0) continue;
    if (ReadAll(sys + "/removable") == "0\n" && access(("/dev/" + name).c_str(), F_OK) == 0) return "/dev/" + name;
  }
  return {};
}

std::string ServiceProcess::Output() const { return ReadAll(m_stdoutPath); }

namespace {

// The child's side of RunProgram on a pseudo-terminal; the parent reads
// what it shows until the terminal closes.
ProgramResult RunOnTerminal(std::vector<char*>& raw, const RunOptions& options) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(options.terminalColumns);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) return {};
  if (pid == 0) {
    for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execv(raw[0], raw.data());
    _exit(127);
  }
  std::string shown;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(terminal, buffer.data(), buffer.size());
    if (got > 0) {
      shown.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the program and everything it started closed the terminal
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown, ""};
}

}  // namespace

std::vector<std::string> TerminalLines(const std::string& sent) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t column = 0;
  const auto endLine = [&] {
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
    line.clear();
    column = 0;
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const char c = sent[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      endLine();
    } else if (c == '\x1b') {
      // CSI: ESC [ parameters, then one final letter.
      if (i + 1 < sent.size() && sent[i + 1] == '[') {
        i += 2;
        while (i < sent.size() && !(sent[i] >= '@' && sent[i] <= '~')) ++i;
      }
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  line.erase(line.find_last_not_of(' ') + 1);
  if (!line.empty()) lines.push_back(line);
  return lines;
}

ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args, const std::string& scratchDir,
                         const RunOptions& options) {
  const std::string out = scratchDir + "/.out", err = scratchDir + "/.err";
  std::vector<std::string> argv{BinaryDir() + name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (options.terminalColumns > 0) return RunOnTerminal(raw, options);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

}  // namespace tavrix::testing
