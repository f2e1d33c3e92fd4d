// What the sessions of one service share: how many run, how many are inside
// a request, which connections they serve, and whether the service is
// stopping.  Everything here is guarded by one lock; nothing of a session's
// own work (its buffer, drive, sink) is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"

class SessionBoard {
 public:
  explicit SessionBoard(std::uint32_t limit) : m_limit(limit) {}

  // Waits until fewer than the limit run; false when the service stops.
  [[nodiscard]] bool WaitForRoom();
  // The acceptor is about to wait for a client; false when the service
  // stops.  NotAccepting follows once a client (or the stop) came.
  [[nodiscard]] bool Accepting();
  void NotAccepting();

  // A session starts on `pipe` / has ended; Ended closes the connection
  // (under the lock, so that Drain never touches a closed handle).
  void Started(platform::Handle pipe);
  void Ended(platform::Handle pipe);

  // A request may start unless the service is stopping; every true is
  // followed by EndRequest once its reply is sent.
  [[nodiscard]] bool BeginRequest();
  void EndRequest();

  // Takes no further clients or requests.  True when the acceptor waits for
  // a client and must be woken (by a connection of our own).
  [[nodiscard]] bool Stop();
  [[nodiscard]] bool Stopping();

  // After a stop: waits until no session is inside a request (their replies
  // are sent), ends the idle sessions' reads, and waits for them to end.
  void Drain();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  const std::uint32_t m_limit;
  std::uint32_t m_busy = 0;
  bool m_stopping = false;
  bool m_accepting = false;
  std::vector<platform::Handle> m_pipes;
};
