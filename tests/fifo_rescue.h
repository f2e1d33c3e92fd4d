// A guard for tests that name a FIFO to the service: from a few seconds on,
// the other end is opened (and what arrives drained) again and again until
// the test finishes, so that a service that blocks on the FIFO fails the
// test instead of hanging it.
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
