#include "client/cli/rate_estimator.h"

#include <cmath>

namespace tavrix::cli {

void RateEstimator::Add(std::uint32_t ms, std::uint64_t done) {
  // A count that went back (a new request on the same display) starts over.
  if (!m_samples.empty() && done < m_samples.back().done) m_samples.clear();
  m_samples.push_back({ms, done});
  // Keep one sample at or before the window's start, so that the window is
  // measured over its whole length.
  while (m_samples.size() > 2 && ms - m_samples[1].ms >= kWindowMs) m_samples.pop_front();
}

std::optional<double> RateEstimator::UnitsPerSecond() const {
  if (m_samples.size() < 2) return std::nullopt;
  const Sample& first = m_samples.front();
  const Sample& last = m_samples.back();
  const std::uint32_t span = last.ms - first.ms;
  if (span < kShortestSpanMs) return std::nullopt;
  return static_cast<double>(last.done - first.done) * 1000.0 / span;
}

std::optional<std::uint32_t> RateEstimator::SecondsLeft(std::uint64_t remaining) const {
  const std::optional<double> rate = UnitsPerSecond();
  if (!rate) return std::nullopt;
  if (remaining == 0) return 0;
  if (*rate <= 0) return std::nullopt;
  const double seconds = std::ceil(static_cast<double>(remaining) / *rate);
  // Beyond a day the number says nothing but "stalled".
  if (seconds > 86400.0) return std::nullopt;
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace tavrix::cli
