// Progress and log sinks.  Every drive and partition object carries a sink;
// the idle base class swallows everything, CMyProgress sends frames to the
// client on the pipe.
#pragma once

#include <array>
#include <cstdint>

#include "service/frame.h"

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

class CMyProgress : public CProgress {
 public:
  std::int32_t SetPos(std::int32_t pos) override;
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};

inline constexpr std::size_t kLogTextSize = 512;

// Frames kept ready for g_Progress (set up once at start).
extern std::array<std::uint8_t, kHeaderSize> g_ProgressFrame;
extern std::array<std::uint8_t, kHeaderSize + kLogTextSize> g_LogFrame;
extern CMyProgress g_Progress;

void SetUpProgressFrames();
