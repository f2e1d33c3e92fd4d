#include "service/session.h"

Session::Session(platform::Handle pipe, std::uint32_t sessionLimit)
    : m_hPipe(pipe), m_nSessionLimit(sessionLimit), m_Progress(pipe) {
  // Drive and format work report to this session's client.
  m_Drive.m_pProgress = &m_Progress;
}

std::int32_t Session::FailRequest(std::uint32_t error) {
  le::Put32(m_IoBuffer.data(), 8, FailedCommand(le::Get32(m_IoBuffer.data(), 8), error));
  return static_cast<std::int32_t>(kHeaderSize);
}
