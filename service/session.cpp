#include "service/session.h"

Session::Session(platform::Handle pipe, std::uint32_t sessionLimit)
    : m_hPipe(pipe), m_nSessionLimit(sessionLimit), m_Progress(pipe) {
  // Drive and format work report to this session's client.
  m_Drive.m_pProgress = &m_Progress;
}

std::int32_t Session::Answer(Result<std::int32_t> result, const char* closingLine) {
  if (result) return result.value();
  TellReason(m_Progress, result);
  if (closingLine != nullptr) m_Progress.Log("%s", closingLine);
  le::Put32(m_IoBuffer.data(), 8, FailedCommand(le::Get32(m_IoBuffer.data(), 8), result.failure().code));
  return static_cast<std::int32_t>(kHeaderSize);
}
