#include "tests/recording_progress.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace tavrix::testing {

std::int32_t RecordingProgress::SetPos(std::int32_t pos) {
  m_nPos = pos;
  positions.push_back(m_nStep * 1000 + pos);
  if (steps.empty() || steps.back() != m_nStep) steps.push_back(m_nStep);
  return 1;
}

std::int32_t RecordingProgress::Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return 0;
  lines.emplace_back(text);
  return 1;
}

bool RecordingProgress::Logged(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string RecordingProgress::AllLines() const {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

}  // namespace tavrix::testing
