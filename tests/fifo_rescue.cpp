#include "tests/fifo_rescue.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace tavrix::testing {

FifoRescue::FifoRescue(std::string path) : m_path(std::move(path)), m_thread([this] { Run(); }) {}

FifoRescue::~FifoRescue() {
  Finish();
  if (m_reader >= 0) ::close(m_reader);
}

bool FifoRescue::Finish() {
  {
    std::lock_guard lock(m_mutex);
    m_done = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  return m_rescued;
}

void FifoRescue::Run() {
  std::unique_lock lock(m_mutex);
  std::chrono::milliseconds wait = std::chrono::seconds(3);
  while (!m_wake.wait_for(lock, wait, [this] { return m_done; })) {
    m_rescued = true;
    // A writer waiting in its open goes on; what it writes is drained.
    if (m_reader < 0) m_reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    char drain[4096];
    while (m_reader >= 0 && ::read(m_reader, drain, sizeof drain) > 0) {
    }
    // A reader waiting in its open goes on and finds the end of the data.
    const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    // Again and again: the service may come to the FIFO later.
    wait = std::chrono::milliseconds(200);
  }
}

}  // namespace tavrix::testing
