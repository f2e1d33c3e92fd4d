// The recent pace of a command: how fast its bytes (or, where the client
// knows no bytes, its per mille) moved over the last few seconds, and the
// time the rest takes at that pace.  A copy that slows down or stalls must
// show a growing time at once, not the average of a fast start.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace tavrix::cli {

class RateEstimator {
 public:
  // The pace is measured over this much of the most recent time.
  static constexpr std::uint32_t kWindowMs = 5000;
  // Less than this much time measured gives no pace yet.
  static constexpr std::uint32_t kShortestSpanMs = 1000;

  // `done`: the units moved since the command began, at `ms` (a tick of any
  // origin; wraps like TickCountMs).  Samples come in time order.
  void Add(std::uint32_t ms, std::uint64_t done);
  // Units per second over the window; none before kShortestSpanMs was seen.
  [[nodiscard]] std::optional<double> UnitsPerSecond() const;
  // Whole seconds for `remaining` units at that pace (rounded up); none
  // without a pace or when nothing moved in the window (a stall has no end
  // that can be told).
  [[nodiscard]] std::optional<std::uint32_t> SecondsLeft(std::uint64_t remaining) const;

 private:
  struct Sample {
    std::uint32_t ms;
    std::uint64_t done;
  };
  // The newest samples, and the last one before the window as its start.
  std::deque<Sample> m_samples;
};

}  // namespace tavrix::cli
