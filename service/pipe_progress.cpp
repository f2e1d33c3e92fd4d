#include "service/pipe_progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

CMyProgress::CMyProgress(platform::Handle pipe) : m_hPipe(pipe) {
  EncodeHeader(FrameHeader{FRAME_MAGIC, 0, CMD_PROGRESS_FRAME, 0},
               std::span<std::uint8_t, kHeaderSize>(m_ProgressFrame.data(), kHeaderSize));
  EncodeHeader(FrameHeader{FRAME_MAGIC, 0, CMD_LOG_FRAME, 0},
               std::span<std::uint8_t, kHeaderSize>(m_LogFrame.data(), kHeaderSize));
}

namespace {
// One write call per frame, so a frame is never split by another writer.
[[nodiscard]] bool WriteFrame(platform::Handle pipe, const std::uint8_t* bytes, std::uint32_t size) {
  std::uint32_t done = 0;
  return platform::Write(pipe, bytes, size, &done);
}
}  // namespace

std::int32_t CMyProgress::SetPos(std::int32_t pos) {
  m_nPos = pos;
  if (m_nTotal == 0) return 1;
  // Unsigned 32-bit with truncating division, as the client expects it.
  const std::uint32_t value =
      ((static_cast<std::uint32_t>(m_nStep) * 1000u + static_cast<std::uint32_t>(pos)) * 1000u) /
      (static_cast<std::uint32_t>(m_nTotal) * 1000u);
  le::Put32(m_ProgressFrame.data(), 12, value);
  return WriteFrame(m_hPipe, m_ProgressFrame.data(), kHeaderSize) ? 1 : 0;
}

std::int32_t CMyProgress::Log(const char* format, ...) {
  char* text = reinterpret_cast<char*>(m_LogFrame.data() + kHeaderSize);
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(text, kLogTextSize, format, args);
  va_end(args);
  if (formatted < 0) return 0;
  const std::size_t n = std::strlen(text);  // the formatted length, cut to 511
  le::Put32(m_LogFrame.data(), 4, static_cast<std::uint32_t>(n + 1));
  return WriteFrame(m_hPipe, m_LogFrame.data(), static_cast<std::uint32_t>(kHeaderSize + n + 1)) ? 1 : 0;
}
