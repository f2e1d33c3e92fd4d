// The progress and log sink.  Every drive and partition object carries one;
// this idle base class swallows everything.  The sink that sends frames to
// the client is CMyProgress (service/pipe_progress.h), which only the service
// itself sees.
#pragma once

#include <cstdint>

class CProgress {
 public:
  CProgress() = default;
  virtual ~CProgress() = default;

  virtual std::int32_t SetTotal(std::int32_t total);
  virtual std::int32_t SetStep(std::int32_t step, std::int32_t span);
  virtual std::int32_t AddStep(std::int32_t count);
  virtual std::int32_t SetPos(std::int32_t pos);
  virtual std::int32_t Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::int32_t m_nTotal = 0;
  std::int32_t m_nStep = 0;
  std::int32_t m_nPos = 0;
  std::int32_t m_nSpan = 1;
};
