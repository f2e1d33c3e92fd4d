// The sink that reports to the client: SetPos becomes a progress frame and
// Log a log frame on the pipe.
#pragma once

#include <array>
#include <cstdint>

#include "core/progress.h"
#include "protocol/frame.h"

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
