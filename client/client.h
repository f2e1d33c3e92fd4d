// Protocol client: sends one request and collects the progress and log
// frames that come before its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/frame.h"

namespace tavrix {

struct Reply {
  FrameHeader header;
  std::vector<std::uint8_t> payload;

  bool Failed() const { return (header.Command & kErrorFlag) != 0; }
  std::uint32_t ErrorCode() const { return header.Command & kArgumentMask; }
};

struct FrameCallbacks {
  std::function<void(std::uint32_t perMille)> onProgress;
  std::function<void(const std::string& line)> onLog;
};

// How long the client waits for the first frame of a connection.  A busy
// service (serving one client at a time) takes the connection into its queue
// at once and reads the request only when the client before has finished:
// until then the connection stays silent.
struct FirstFrameWait {
  std::uint32_t noticeAfterMs = 0;  // then `onWaiting` is called, once; 0: never
  std::uint32_t giveUpAfterMs = 0;  // then the read gives up; 0: never
  std::function<void()> onWaiting;
  std::function<void()> onGiveUp;  // called before the read returns nothing
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool Connect(const std::string& pipeName, platform::ConnectFailure* why = nullptr);
  void Disconnect();
  // Ends a connection whose work is done: returns once the service has let
  // go of the card the connection held (up to `timeoutMs`), so that the
  // next program finds it free.  Disconnect ends it at once.
  void Finish(std::uint32_t timeoutMs = 5000);
  bool Connected() const { return platform::IsValid(m_pipe); }

  // Writes raw bytes (tests use it to send broken frames).
  [[nodiscard]] bool SendRaw(const void* bytes, std::size_t size);
  [[nodiscard]] bool SendRequest(std::uint32_t command, std::uint32_t value, const std::vector<std::uint8_t>& payload);
  // Reads frames until the reply (the first frame with the reply flag);
  // nothing when the connection ends first.
  [[nodiscard]] std::optional<Reply> ReadReply(const FrameCallbacks& callbacks = {});
  [[nodiscard]] std::optional<Reply> Call(std::uint32_t command, const std::vector<std::uint8_t>& payload = {},
                                          const FrameCallbacks& callbacks = {}, std::uint32_t value = 0);

  // For the connections made from now on.  Later frames are waited for as
  // long as they take (a format runs for minutes).
  void SetFirstFrameWait(FirstFrameWait wait) { m_firstFrameWait = std::move(wait); }
  // The last ReadReply gave up waiting for the connection's first frame.
  [[nodiscard]] bool GaveUpWaiting() const { return m_gaveUpWaiting; }

 private:
  [[nodiscard]] bool ReadExactly(std::uint8_t* into, std::size_t size);
  // Waits for the first frame as SetFirstFrameWait asked; false when given up.
  [[nodiscard]] bool AwaitFirstFrame();
  platform::Handle m_pipe = platform::kInvalidHandle;
  FirstFrameWait m_firstFrameWait;
  bool m_firstFrameSeen = false;
  bool m_gaveUpWaiting = false;
};

// Payload helpers.
void AppendString(std::vector<std::uint8_t>& payload, const std::string& text);
void AppendI32(std::vector<std::uint8_t>& payload, std::int32_t value);

}  // namespace tavrix
