// The sink that reports to one client: SetPos becomes a progress frame and
// Log a log frame on that client's connection.  Each session has its own, with
// its own frames, so sessions never write into each other's frames.
#pragma once

#include <array>
#include <cstdint>

#include "core/progress.h"
#include "platform/platform.h"
#include "protocol/frame.h"

inline constexpr std::size_t kLogTextSize = 512;

class CMyProgress : public CProgress {
 public:
  // Frames go to `pipe` (the connection, not owned).
  explicit CMyProgress(platform::Handle pipe = platform::kInvalidHandle);

  std::int32_t SetPos(std::int32_t pos) override;
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  platform::Handle m_hPipe;
  // Frames kept ready, header filled in once.
  std::array<std::uint8_t, kHeaderSize> m_ProgressFrame{};
  std::array<std::uint8_t, kHeaderSize + kLogTextSize> m_LogFrame{};
};
