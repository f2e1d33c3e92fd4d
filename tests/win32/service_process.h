// Runs tavrix-service.exe as a child process on a pipe name of its own, for
// Windows tests that speak to it through the real named pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

namespace tavrix::testing {

// The folder of the running test executable, where the other executables of
// the build are too (ends with a backslash).
std::string BinaryDir();

// A fresh private temporary folder (UTF-8 path, ending with a backslash),
// removed again by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& utf8Path);

// A pipe name that no other test or run uses.
std::string UniquePipeName();

// A child process with its standard output in a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `arguments` are quoted for the command line as needed.
  [[nodiscard]] bool Start(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& stdoutPath);
  // The exit code, or -1 when the process did not end within the time-out
  // (it is then killed).  Exit code -1 of the process reads 0xFFFFFFFF.
  std::int64_t WaitForExit(DWORD timeoutMs = 10000);
  bool Running() const;
  void Kill();

 private:
  PROCESS_INFORMATION m_process{};
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& extraArgs = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& Pipe() const { return m_pipe; }
  bool Ready() const { return m_ready; }
  std::int64_t WaitForExit(DWORD timeoutMs = 10000) { return m_child.WaitForExit(timeoutMs); }
  bool Running() const { return m_child.Running(); }
  // Everything the service wrote to standard output so far.
  std::string Output() const;

 private:
  std::string m_dir;
  std::string m_pipe;
  std::string m_stdoutPath;
  ChildProcess m_child;
  bool m_ready = false;
};

// Runs a program to its end; its standard output is returned in `output`.
std::int64_t RunProgram(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                        DWORD timeoutMs = 20000);

std::string ReadWholeFile(const std::string& utf8Path);

}  // namespace tavrix::testing
