// Runs tavrix-service as a child process on a private socket, for tests that
// speak to it through the real socket.
#pragma once

#include <string>
#include <sys/types.h>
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

}  // namespace tavrix::testing
