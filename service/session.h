// One client's session: its connection, its request buffer, its sink, and the
// drive it opened.  Every handler works on the session it is given, so two
// sessions served at the same time never share a buffer, a frame, a drive or
// a failure reason.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "service/pipe_progress.h"
#include "disk/physical_drive.h"
#include "service/drive_claim.h"
#include "platform/platform.h"
#include "protocol/frame.h"

class Session {
 public:
  // Serves the connection `pipe` (not owned: the server closes it).
  // `sessionLimit` is how many sessions the service runs at once, which
  // ListDrives tells a client that asks.
  Session(platform::Handle pipe, std::uint32_t sessionLimit);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::span<std::uint8_t, kIoBufferSize> Frame() { return m_IoBuffer; }
  std::uint8_t* Buffer() { return m_IoBuffer.data(); }
  // The one place where a command's result becomes its answer: a success's
  // reply length passes through; a failure's line is logged (then
  // `closingLine`, if given) and the request in the buffer becomes its
  // failed reply with the failure's code.  Returns the reply length.
  [[nodiscard]] std::int32_t Answer(Result<std::int32_t> result, const char* closingLine = nullptr);

  platform::Handle m_hPipe;
  std::uint32_t m_nSessionLimit;
  // The request as read, then the reply written over it: header + payload.
  std::array<std::uint8_t, kIoBufferSize> m_IoBuffer{};
  CMyProgress m_Progress;
  // Declared after the sink it reports to, so it is closed before the sink
  // goes, and before the claim on it is let go.
  DriveClaim m_DriveClaim;
  CPhysicalDrive m_Drive;
};
