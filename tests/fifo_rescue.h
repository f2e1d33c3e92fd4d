// A guard for tests that name a FIFO to the service: when the service still
// waits on the FIFO after a few seconds, the other end is opened, so that a
// service that blocks fails the test instead of hanging it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tavrix::testing {

class FifoRescue {
 public:
  explicit FifoRescue(std::string path);
  ~FifoRescue();
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // Stops waiting; true when the service had to be let go.
  bool Finish();

 private:
  void Run();

  std::string m_path;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  bool m_rescued = false;
  int m_reader = -1;
  std::thread m_thread;
};

}  // namespace tavrix::testing
