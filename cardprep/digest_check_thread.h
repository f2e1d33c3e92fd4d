// The read-back's second pair of hands: while the caller reads the next
// stretch of the card, the pieces read last are digested and compared on a
// thread of its own, so that reading and hashing overlap.  The thread lives
// and dies with the object (joined on every path); where no thread can be
// started the work is done on the caller's thread instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "cardprep/written_regions.h"

namespace cardprep {

class DigestCheckThread {
 public:
  DigestCheckThread() noexcept;
  ~DigestCheckThread();
  DigestCheckThread(const DigestCheckThread&) = delete;
  DigestCheckThread& operator=(const DigestCheckThread&) = delete;

  // Starts comparing `pieces`, which lie back to back in `data`, with their
  // recorded digests.  The bytes and the pieces must stay as they are until
  // Wait returns (or the object is gone); one comparison at a time.
  void Start(const std::uint8_t* data, std::span<const WrittenPiece> pieces) noexcept;
  // The index of the first of the started pieces that differs, or their
  // number when none does.
  [[nodiscard]] std::size_t Wait() noexcept;

 private:
  void Run() noexcept;

  std::mutex m_mutex;
  std::condition_variable m_started;
  std::condition_variable m_finished;
  const std::uint8_t* m_data = nullptr;
  std::span<const WrittenPiece> m_pieces;
  bool m_queued = false;
  bool m_done = false;
  bool m_stop = false;
  std::size_t m_firstDifferent = 0;
  // Last: started once everything it uses exists.
  std::thread m_thread;
};

}  // namespace cardprep
