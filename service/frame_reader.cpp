#include "service/frame_reader.h"

FrameRead ReadRequestFrame(const ReadExactlyFn& readExactly, std::span<std::uint8_t, kIoBufferSize> buffer) {
  if (!readExactly(buffer.data(), kHeaderSize)) return FrameRead::Gone;
  const FrameHeader header = DecodeHeader(buffer.first<kHeaderSize>());
  // A length that does not fit the buffer is treated like a bad magic: the
  // excess is never read into the buffer.
  if (header.Magic != FRAME_MAGIC || header.Length > static_cast<std::int32_t>(kPayloadCapacity)) {
    return FrameRead::Dropped;
  }
  if (header.Length > 0 && !readExactly(buffer.data() + kHeaderSize, static_cast<std::uint32_t>(header.Length))) {
    return FrameRead::Gone;
  }
  return FrameRead::Request;
}
