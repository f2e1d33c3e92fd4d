// The progress line: what the frames' per mille means in the display's
// steps, the pace the console measured, and how the line fits the terminal.
#include <algorithm>
#include <cstdio>

#include "client/cli/progress_display.h"
#include "protocol/format_steps.h"

namespace tavrix::cli {
namespace {

// Where a per mille stands among the display's steps.  A step may span
// several numbers under one name (the image file): it is measured from its
// first to its last.
struct StepPosition {
  std::uint32_t step = 0, total = 0;  // the step's number (from 0) and the count
  std::uint32_t first = 0, last = 0;  // the numbers under the same name
  bool unpacking = false;             // in a container's unpacking: no copies or bytes yet
  double fraction = 0;                // of the writing (after any unpacking), 0..1
};

StepPosition Locate(const ProgressDisplay& display, std::uint32_t clamped) {
  StepPosition at;
  at.total = static_cast<std::uint32_t>(display.steps.size());
  const std::uint32_t scaled = clamped * at.total;  // in thousandths of a step
  // The service divides (step * 1000 + position) by the step count and
  // rounds down: a step's first frame comes up to total - 1 thousandths
  // short of it, and belongs to it all the same.
  at.step = std::min((scaled + at.total - 1) / 1000, at.total - 1);
  const double inStep = std::clamp((static_cast<double>(scaled) - at.step * 1000.0) / 1000.0, 0.0, 1.0);
  at.first = at.step;
  while (at.first > 0 && display.steps[at.first - 1].name == display.steps[at.step].name) --at.first;
  at.last = at.step;
  while (at.last + 1 < at.total && display.steps[at.last + 1].name == display.steps[at.step].name) ++at.last;
  at.fraction = std::clamp(((at.step - at.first) + inStep) / (at.last - at.first + 1), 0.0, 1.0);
  if (display.steps[at.step].unpacks && clamped < 1000) {
    constexpr double kUnpacked = kUnpackPositions / 1000.0;
    if (at.fraction < kUnpacked) {
      at.unpacking = true;
      at.fraction = 0;
    } else {
      at.fraction = (at.fraction - kUnpacked) / (1 - kUnpacked);
    }
  }
  return at;
}

std::uint64_t GroupBytes(const ProgressDisplay& display, const StepPosition& at) {
  std::uint64_t bytes = 0;
  for (std::uint32_t i = at.first; i <= at.last; ++i) bytes += display.steps[i].bytes;
  return bytes;
}

std::string Duration(std::uint32_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", seconds / 60, seconds % 60);
  }
  return text;
}

std::string Bytes(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  } else if (bytes >= 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
  }
  return text;
}

// The line's parts, each whole; the fitting drops or shortens parts, never
// cuts one.
struct LineParts {
  std::string percent;  // " 83%"
  std::string counter;  // "step 13/15"
  std::string name;     // "boot image"
  std::string detail;   // " 2/3", " (unpacking)": belongs to the name
  std::string bytes;    // "1.5 MiB of 3.0 MiB"
  std::string speed;    // "12.0 MiB/s"
  std::string left;     // "0:02"
};

// How much of the line is kept, from everything to the percent alone.
struct Shape {
  bool speed = true, about = true, bytes = true, name = true, counter = true, left = true;
  std::size_t nameLength = std::string::npos;  // a shortened name ends in '.'
};

std::string Compose(const LineParts& p, const Shape& s) {
  std::string line = p.percent;
  if (s.counter && !p.counter.empty()) {
    line += " " + p.counter;
    if (s.name && !p.name.empty()) {
      line += " " + (s.nameLength < p.name.size() ? p.name.substr(0, s.nameLength) + "." : p.name) + p.detail;
    }
  }
  if (s.bytes && !p.bytes.empty()) line += "  " + p.bytes;
  if (s.speed && !p.speed.empty()) line += "  " + p.speed;
  if (s.left && !p.left.empty()) line += (s.about ? "  about " : "  ") + p.left + " left";
  return line;
}

// The line in shape `s`, its step's name shortened as far as needed (but
// not below a few letters); empty when it does not fit even so.
std::string FitName(const LineParts& p, Shape s, int room, bool mayShorten) {
  s.nameLength = std::string::npos;
  std::string line = Compose(p, s);
  if (static_cast<int>(line.size()) <= room) return line;
  if (!mayShorten || !s.name || !s.counter || p.name.empty()) return {};
  constexpr int kShortestName = 4;
  const int over = static_cast<int>(line.size()) - room;
  const int length = static_cast<int>(p.name.size()) - over - 1;  // and the '.'
  if (length < kShortestName) return {};
  s.nameLength = static_cast<std::size_t>(length);
  return Compose(p, s);
}

// The fullest shape of the line within `room` columns: the speed goes
// first, then the word "about", then the step's name is shortened, then the
// bytes, the name and the step's number go; the time left goes last but for
// the percent.
std::string Fit(const LineParts& p, int room) {
  if (room <= 0) return Compose(p, Shape{});
  Shape s;
  bool* const dropped[] = {&s.speed, &s.about, &s.bytes, &s.name, &s.counter, &s.left};
  bool mayShorten = false;
  for (bool* part : dropped) {
    if (std::string line = FitName(p, s, room, mayShorten); !line.empty()) return line;
    *part = false;
    mayShorten = !s.about;
  }
  return Compose(p, s);
}

}  // namespace

std::uint64_t BytesTotal(const ProgressDisplay& display) {
  std::uint64_t total = 0;
  for (const ProgressStep& step : display.steps) total += step.bytes;
  return total;
}

std::uint64_t BytesDone(const ProgressDisplay& display, std::uint32_t perMille) {
  if (display.steps.empty()) return 0;
  const std::uint32_t clamped = std::min<std::uint32_t>(perMille, 1000);
  if (clamped >= 1000) return BytesTotal(display);
  const StepPosition at = Locate(display, clamped);
  std::uint64_t done = 0;
  for (std::uint32_t i = 0; i < at.first; ++i) done += display.steps[i].bytes;
  return done + static_cast<std::uint64_t>(at.fraction * static_cast<double>(GroupBytes(display, at)));
}

std::string ProgressLine(const ProgressDisplay* display, std::uint32_t perMille, const ProgressPace& pace,
                         int columns) {
  // Frames past the end (a command after a format inherits its step count)
  // are shown as the end.
  const std::uint32_t clamped = std::min<std::uint32_t>(perMille, 1000);
  const bool end = clamped >= 1000;
  LineParts parts;
  char text[64];
  std::snprintf(text, sizeof text, "%3u%%", clamped / 10);
  parts.percent = text;
  if (display != nullptr && !display->steps.empty()) {
    const StepPosition at = Locate(*display, clamped);
    const ProgressStep& s = display->steps[at.step];
    std::snprintf(text, sizeof text, "step %u/%u", at.step + 1, at.total);
    parts.counter = text;
    parts.name = end ? "done" : s.name;
    if (!end && at.unpacking) parts.detail = " (unpacking)";
    if (!end && !at.unpacking && s.copies > 1) {
      const int copy = std::min(static_cast<int>(at.fraction * s.copies) + 1, s.copies);
      std::snprintf(text, sizeof text, " %d/%d", copy, s.copies);
      parts.detail = text;
    }
    const std::uint64_t stepBytes = GroupBytes(*display, at);
    if (!end && !at.unpacking && stepBytes > 0) {
      const double done = at.fraction * static_cast<double>(stepBytes);
      parts.bytes = Bytes(done) + " of " + Bytes(static_cast<double>(stepBytes));
      if (pace.bytesPerSecond) parts.speed = Bytes(*pace.bytesPerSecond) + "/s";
    }
  }
  if (!end && pace.secondsLeft) parts.left = Duration(*pace.secondsLeft);
  if (columns <= 0) return Compose(parts, Shape{});
  const int room = columns - 1;  // the last column would wrap on some terminals
  const std::string info = Fit(parts, room);
  // The bar is the first to go: a line that gave up anything has none.
  if (info != Compose(parts, Shape{})) return info;
  const int barWidth = std::min(room - static_cast<int>(info.size()) - 3, 40);
  if (barWidth < 10) return info;
  const int filled = static_cast<int>(clamped * static_cast<std::uint32_t>(barWidth) / 1000);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "] " + info;
}

void ProgressTracker::Frame(std::uint32_t perMille, std::uint32_t nowMs) {
  m_anyFrame = true;
  m_perMille = std::min<std::uint32_t>(perMille, 1000);
  m_perMilleRate.Add(nowMs, m_perMille);
  std::int64_t stretch = -1;
  if (m_display != nullptr && !m_display->steps.empty() && m_perMille < 1000) {
    const StepPosition at = Locate(*m_display, m_perMille);
    if (!at.unpacking && GroupBytes(*m_display, at) > 0) stretch = at.first;
  }
  if (stretch != m_byteStretch) m_bytes = RateEstimator{};
  m_byteStretch = stretch;
  if (stretch >= 0) m_bytes.Add(nowMs, BytesDone(*m_display, m_perMille));
}

std::string ProgressTracker::Line(int columns) const {
  ProgressPace pace;
  if (m_byteStretch >= 0) {
    // Bytes move now: the rest of them, this step's and the later steps'
    // the client knows, at the speed of the last few seconds.
    pace.bytesPerSecond = m_bytes.UnitsPerSecond();
    pace.secondsLeft = m_bytes.SecondsLeft(BytesTotal(*m_display) - BytesDone(*m_display, m_perMille));
  } else {
    pace.secondsLeft = m_perMilleRate.SecondsLeft(1000 - m_perMille);
  }
  return ProgressLine(m_display, m_perMille, pace, columns);
}

std::string ProgressTracker::FinishedLine(int columns) const { return ProgressLine(m_display, 1000, {}, columns); }

}  // namespace tavrix::cli
