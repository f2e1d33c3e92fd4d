#include "core/progress.h"

std::int32_t CProgress::SetTotal(std::int32_t total) {
  m_nTotal = total;
  return SetStep(0, 1);
}

std::int32_t CProgress::SetStep(std::int32_t step, std::int32_t span) {
  m_nStep = step;
  m_nSpan = span;
  return SetPos(0);
}

std::int32_t CProgress::AddStep(std::int32_t count) {
  m_nStep += count;
  return SetPos(0);
}

std::int32_t CProgress::SetPos(std::int32_t pos) {
  m_nPos = pos;
  return 1;
}

std::int32_t CProgress::Log(const char* /*format*/, ...) { return 0; }
