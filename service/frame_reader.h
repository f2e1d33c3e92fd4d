// Reading one request frame into the request buffer: the header, its checks,
// then exactly the payload it announces.  Apart from the connection so that
// the same code reads from the pipe and from a fuzzer's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "protocol/frame.h"

// Fills `into` completely; false when the client has gone (a failed read or
// the end of the stream).
using ReadExactlyFn = std::function<bool(std::uint8_t* into, std::uint32_t size)>;

enum class FrameRead {
  Request,  // header and payload are in the buffer
  Gone,     // the stream ended or failed, also in the middle of a frame
  Dropped,  // a bad magic or a length over the payload area: the client is dropped unread
};

[[nodiscard]] FrameRead ReadRequestFrame(const ReadExactlyFn& readExactly,
                                         std::span<std::uint8_t, kIoBufferSize> buffer);
