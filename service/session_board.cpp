#include "service/session_board.h"

#include <algorithm>
#include <chrono>

namespace {
// A session whose read does not end when asked (a platform that cannot cancel
// a waiting read) must not keep the service from ending.
constexpr auto kIdleSessionsGrace = std::chrono::seconds(5);
}  // namespace

bool SessionBoard::WaitForRoom() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [this] { return m_stopping || m_pipes.size() < m_limit; });
  return !m_stopping;
}

bool SessionBoard::Accepting() {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_accepting = !m_stopping;
  return m_accepting;
}

void SessionBoard::NotAccepting() {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_accepting = false;
}

void SessionBoard::Started(platform::Handle pipe) {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_pipes.push_back(pipe);
}

void SessionBoard::Ended(platform::Handle pipe) {
  const std::lock_guard<std::mutex> hold(m_lock);
  platform::ClosePipeInstance(pipe);
  m_pipes.erase(std::remove(m_pipes.begin(), m_pipes.end(), pipe), m_pipes.end());
  m_changed.notify_all();
}

bool SessionBoard::BeginRequest() {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return false;
  ++m_busy;
  return true;
}

void SessionBoard::EndRequest() {
  const std::lock_guard<std::mutex> hold(m_lock);
  --m_busy;
  m_changed.notify_all();
}

bool SessionBoard::Stop() {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_stopping = true;
  m_changed.notify_all();
  return m_accepting;
}

bool SessionBoard::Stopping() {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_stopping;
}

void SessionBoard::Drain() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [this] { return m_busy == 0; });
  // No request runs and none can start: what the idle sessions wait for
  // would never be served.
  for (const platform::Handle pipe : m_pipes) platform::StopReading(pipe);
  m_changed.wait_for(hold, kIdleSessionsGrace, [this] { return m_pipes.empty(); });
}
