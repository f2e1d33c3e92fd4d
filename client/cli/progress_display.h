// What the progress display knows about a command's steps: the name of each
// step the progress frames pass through and, where the client can know it,
// how many bytes the step moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/cli/rate_estimator.h"

namespace tavrix::cli {

struct ProgressStep {
  std::string name;
  int copies = 1;           // the step writes its data this many times, one after the other ("boot image 2/3")
  std::uint64_t bytes = 0;  // bytes of all copies together; 0 when unknown
  bool unpacks = false;     // the image is a container: the step's first positions are its unpacking
};

struct ProgressDisplay {
  // By step number; the frames' per mille spans steps.size() steps.  Empty:
  // the display shows the percent alone.
  std::vector<ProgressStep> steps;
};

// The pace the console measured for the line: the recent speed of the step's
// bytes and the time the whole command still takes.  Unset parts are not shown.
struct ProgressPace {
  std::optional<double> bytesPerSecond;
  std::optional<std::uint32_t> secondsLeft;
};

// The line the display draws for `perMille` (also used off a terminal,
// without the bar).  `columns` 0: no width limit and no bar.  A narrow line
// gives up the bar, the speed and the step's name before the percent and the
// time left; no number is ever cut.
std::string ProgressLine(const ProgressDisplay* display, std::uint32_t perMille, const ProgressPace& pace, int columns);

// Where the frames of one request stand, and how fast they move: the bytes
// of the display's steps where it knows them, the per mille elsewhere.
class ProgressTracker {
 public:
  ProgressTracker() = default;
  explicit ProgressTracker(const ProgressDisplay* display) : m_display(display) {}
  // A progress frame at tick `nowMs`.
  void Frame(std::uint32_t perMille, std::uint32_t nowMs);
  [[nodiscard]] bool AnyFrame() const { return m_anyFrame; }
  // The last frame's per mille, clamped to 1000.
  [[nodiscard]] std::uint32_t PerMille() const { return m_perMille; }
  // The line for the last frame.
  [[nodiscard]] std::string Line(int columns) const;
  // The line of a command that succeeded: 100 %, done.
  [[nodiscard]] std::string FinishedLine(int columns) const;

 private:
  const ProgressDisplay* m_display = nullptr;
  bool m_anyFrame = false;
  std::uint32_t m_perMille = 0;
  // The bytes' pace is measured within one stretch of moving bytes (one
  // step, after its unpacking); -1: no bytes move now.
  std::int64_t m_byteStretch = -1;
  RateEstimator m_bytes;
  RateEstimator m_perMilleRate;
};

// Bytes of the display's steps moved at `perMille`, and of all its steps.
[[nodiscard]] std::uint64_t BytesDone(const ProgressDisplay& display, std::uint32_t perMille);
[[nodiscard]] std::uint64_t BytesTotal(const ProgressDisplay& display);

// Ctrl-C: says what goes on without the client, deletes `temporaryFile` (if
// not empty) and ends the process.
void InstallInterruptHandler(const std::string& temporaryFile);

}  // namespace tavrix::cli
