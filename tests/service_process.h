// Runs tavrix-service as a child process on a private socket, for tests that
// speak to it through the real socket.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tavrix::testing {

class ServiceProcess {
 public:
  // `drives` is handed over as TAVRIX_DRIVES (empty: no drives).
  explicit ServiceProcess(const std::string& drives = "", const std::vector<std::string>& extraArgs = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& Pipe() const { return m_socket; }
  // Waits for the process to end; returns its exit code, or -1 when it did
  // not end within the time-out (it is then killed).
  int WaitForExit(int timeoutMs = 10000);
  // Everything the service wrote to standard output so far.
  std::string Output() const;
  bool Running();
  // Ends the process at once (SIGKILL), as a power cut or a crash would,
  // and waits for it.
  void Kill();
  // Sends `signal` to the process (WaitForExit then tells how it ended).
  void Signal(int signal);

 private:
  std::string m_dir;
  std::string m_socket;
  std::string m_stdoutPath;
  pid_t m_pid = -1;
};

// The folder of the test executable's build: where bin/ is.
std::string BinaryDir();
// A fresh temporary folder, removed by the caller.
std::string MakeTempDir();
void RemoveTree(const std::string& path);
// A whole file's bytes; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// `text` as one word for the shell: single-quoted, each quote of its own
// escaped.
std::string ShellWord(const std::string& text);
// A whole disk of this machine that sysfs calls fixed (in a virtual machine
// the system's own /dev/vda); empty when there is none.  Tests only ever
// name it to see it refused: nothing may write to it.
std::string FixedDiskOfThisMachine();

// What a program run to its end left behind.
struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  std::string out, err;
};
struct RunOptions {
  std::string cwd;                                       // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // set in the child only
  // More than 0: the program runs on a pseudo-terminal this many columns
  // wide (24 rows), as in a user's terminal window.  Standard output and
  // error then both go to the terminal: `out` is everything it was sent
  // (line ends as "\r\n", with the redraws), `err` stays empty.
  int terminalColumns = 0;
};
// Runs bin/NAME with `args` and waits for it; its standard output and error
// go through two files in `scratchDir`, removed again afterwards.
ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args, const std::string& scratchDir,
                         const RunOptions& options = {});

// The lines a terminal shows after `sent` was written to it: a carriage
// return goes back to the line's start, and what follows overwrites it;
// escape sequences are left out.  Trailing blanks are cut; the line the
// cursor stands on at the end is the last, if it holds anything.
std::vector<std::string> TerminalLines(const std::string& sent);

}  // namespace tavrix::testing
