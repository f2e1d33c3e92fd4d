#include "client/client.h"

#include <algorithm>

#include "protocol/le.h"

namespace tavrix {

Client::~Client() { Disconnect(); }

bool Client::Connect(const std::string& pipeName, platform::ConnectFailure* why) {
  Disconnect();
  m_pipe = platform::ConnectToPipe(pipeName, why);
  m_firstFrameSeen = false;
  m_gaveUpWaiting = false;
  return Connected();
}

void Client::Disconnect() {
  platform::Close(m_pipe);
  m_pipe = platform::kInvalidHandle;
}

void Client::Finish(std::uint32_t timeoutMs) {
  platform::HangUpPipe(m_pipe, timeoutMs);
  m_pipe = platform::kInvalidHandle;
}

bool Client::SendRaw(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t sent = 0;
  while (sent < size) {
    std::uint32_t put = 0;
    if (!platform::Write(m_pipe, p + sent, static_cast<std::uint32_t>(size - sent), &put) || put == 0) return false;
    sent += put;
  }
  return true;
}

bool Client::SendRequest(std::uint32_t command, std::uint32_t value, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
  EncodeHeader(FrameHeader{FRAME_MAGIC, static_cast<std::int32_t>(payload.size()), command, value},
               std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return SendRaw(frame.data(), frame.size());
}

bool Client::ReadExactly(std::uint8_t* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    if (!platform::Read(m_pipe, into + have, static_cast<std::uint32_t>(size - have), &got) || got == 0) {
      return false;
    }
    have += got;
  }
  return true;
}

bool Client::AwaitFirstFrame() {
  const FirstFrameWait& wait = m_firstFrameWait;
  if (m_firstFrameSeen || (wait.noticeAfterMs == 0 && wait.giveUpAfterMs == 0)) return true;
  const std::uint32_t start = platform::TickCountMs();
  bool noticed = wait.noticeAfterMs == 0;
  for (;;) {
    const std::uint32_t waited = platform::TickCountMs() - start;
    if (wait.giveUpAfterMs != 0 && waited >= wait.giveUpAfterMs) return false;
    // Up to the notice, then up to the end; without an end, in slices that
    // a long wait keeps repeating.
    std::uint32_t until = wait.giveUpAfterMs != 0 ? wait.giveUpAfterMs : waited + 60000;
    if (!noticed) until = std::min(until, wait.noticeAfterMs);
    switch (platform::WaitForPipeData(m_pipe, until > waited ? until - waited : 0)) {
      case platform::PipeWait::Readable: return true;
      case platform::PipeWait::Failed: return true;  // the read tells what became of the connection
      case platform::PipeWait::TimedOut: break;
    }
    if (!noticed && platform::TickCountMs() - start >= wait.noticeAfterMs) {
      noticed = true;
      if (wait.onWaiting) wait.onWaiting();
    }
  }
}

std::optional<Reply> Client::ReadReply(const FrameCallbacks& callbacks) {
  m_gaveUpWaiting = false;
  if (!AwaitFirstFrame()) {
    m_gaveUpWaiting = true;
    if (m_firstFrameWait.onGiveUp) m_firstFrameWait.onGiveUp();
    return std::nullopt;
  }
  m_firstFrameSeen = true;
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> raw{};
    if (!ReadExactly(raw.data(), raw.size())) return std::nullopt;
    Reply frame;
    frame.header = DecodeHeader(raw);
    if (frame.header.Magic != FRAME_MAGIC) return std::nullopt;
    if (frame.header.Length > 0) {
      // No frame of the service carries more than the 1024-byte payload area.
      if (frame.header.Length > static_cast<std::int32_t>(kPayloadCapacity)) return std::nullopt;
      frame.payload.resize(static_cast<std::size_t>(frame.header.Length));
      if (!ReadExactly(frame.payload.data(), frame.payload.size())) return std::nullopt;
    }
    if ((frame.header.Command & kReplyFlag) != 0) return frame;
    const std::uint32_t code = frame.header.Command & kCodeMask;
    if (code == CMD_PROGRESS_FRAME) {
      if (callbacks.onProgress) callbacks.onProgress(frame.header.Value);
    } else if (code == CMD_LOG_FRAME) {
      // The text ends at its NUL; a frame without one is taken as it stands.
      std::string line(frame.payload.begin(), frame.payload.end());
      if (const auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
      if (callbacks.onLog) callbacks.onLog(line);
    }
  }
}

std::optional<Reply> Client::Call(std::uint32_t command, const std::vector<std::uint8_t>& payload,
                                  const FrameCallbacks& callbacks, std::uint32_t value) {
  if (!SendRequest(command, value, payload)) return std::nullopt;
  return ReadReply(callbacks);
}

void AppendString(std::vector<std::uint8_t>& payload, const std::string& text) {
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
}

void AppendI32(std::vector<std::uint8_t>& payload, std::int32_t value) {
  const std::size_t at = payload.size();
  payload.resize(at + 4);
  le::Put32(payload.data(), at, static_cast<std::uint32_t>(value));
}

}  // namespace tavrix
