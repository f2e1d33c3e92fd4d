#include "cardprep/digest_check_thread.h"

#include <system_error>

namespace cardprep {

DigestCheckThread::DigestCheckThread() noexcept {
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: Start does the work itself.
  }
}

DigestCheckThread::~DigestCheckThread() {
  if (!m_thread.joinable()) return;
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_started.notify_one();
  m_thread.join();
}

void DigestCheckThread::Start(const std::uint8_t* data, std::span<const WrittenPiece> pieces) noexcept {
  if (!m_thread.joinable()) {
    m_firstDifferent = FirstDifferentPiece(data, pieces);
    m_done = true;
    return;
  }
  {
    const std::lock_guard lock(m_mutex);
    m_data = data;
    m_pieces = pieces;
    m_queued = true;
    m_done = false;
  }
  m_started.notify_one();
}

std::size_t DigestCheckThread::Wait() noexcept {
  std::unique_lock lock(m_mutex);
  m_finished.wait(lock, [this] { return m_done; });
  m_done = false;
  return m_firstDifferent;
}

void DigestCheckThread::Run() noexcept {
  std::unique_lock lock(m_mutex);
  for (;;) {
    // A job still queued when the owner goes is dropped: nobody waits for it.
    m_started.wait(lock, [this] { return m_queued || m_stop; });
    if (m_stop) return;
    m_queued = false;
    const std::uint8_t* const data = m_data;
    const std::span<const WrittenPiece> pieces = m_pieces;
    lock.unlock();
    const std::size_t firstDifferent = FirstDifferentPiece(data, pieces);
    lock.lock();
    m_firstDifferent = firstDifferent;
    m_done = true;
    m_finished.notify_one();
  }
}

}  // namespace cardprep
