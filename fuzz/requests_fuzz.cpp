// What a client sends, as one byte stream: frames are read one after another
// into one request buffer, as the server loop reads them (bytes of a longer
// earlier request stay behind a shorter one), and each request is decoded as
// the dispatcher and the handlers decode it: the command, the ext4 commands'
// host path, the FormatCard payload.  Nothing is run: no drive, host file or
// process is touched.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "cardprep/format_request.h"
#include "protocol/frame.h"
#include "service/frame_reader.h"
#include "service/request.h"

namespace {

// A fault the sanitizers cannot see: a result that breaks what the caller
// relies on.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckPath(std::span<const std::uint8_t, kIoBufferSize> frame) {
  const std::span<const std::uint8_t> payload = ReceivedPayload(frame);
  const char* path = RequestPath(frame);
  if (path == nullptr) return;
  Require(std::memchr(payload.data(), '\0', payload.size()) != nullptr);
  Require(std::strlen(path) < payload.size());
}

void CheckFormat(std::span<const std::uint8_t, kIoBufferSize> frame) {
  const std::span<const std::uint8_t> payload = ReceivedPayload(frame);
  const std::uint32_t command = le::Get32(frame.data(), 8);
  cardprep::FormatRequest request;
  const char* missing = nullptr;
  if (!cardprep::ParseFormatRequest(payload, command & kArgumentMask, &request, &missing)) {
    Require(missing != nullptr);
    return;
  }
  if (request.quick) return;
  // Five strings and their NULs after the two numbers, all inside the payload.
  std::size_t used = 8 + request.ext4ImagePath.size() + request.bootImagePath.size() + request.copyListPath.size() + 5;
  if (request.rootFsImagePath != cardprep::kNoImage) used += request.rootFsImagePath.size();
  if (request.extraImagePath != cardprep::kNoImage) used += request.extraImagePath.size();
  Require(used <= payload.size());
}

// The three paths of a card check, NULs included, fill the payload exactly.
void CheckCardRequest(std::span<const std::uint8_t, kIoBufferSize> frame) {
  const std::span<const std::uint8_t> payload = ReceivedPayload(frame);
  std::array<std::string, 3> paths;
  std::string problem;
  if (!CheckCardPaths(frame, &paths, &problem)) {
    Require(!problem.empty());
    return;
  }
  Require(paths[0].size() + paths[1].size() + paths[2].size() + 3 == payload.size());
  Require(std::memcmp(payload.data(), paths[0].data(), paths[0].size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t position = 0;
  const ReadExactlyFn readExactly = [&](std::uint8_t* into, std::uint32_t count) {
    if (size - position < count) {
      position = size;
      return false;
    }
    std::memcpy(into, data + position, count);
    position += count;
    return true;
  };
  std::array<std::uint8_t, kIoBufferSize> buffer{};
  const std::span<std::uint8_t, kIoBufferSize> frame(buffer);
  for (;;) {
    const FrameRead read = ReadRequestFrame(readExactly, frame);
    if (read != FrameRead::Request) return 0;
    Require(ReceivedPayload(frame).size() <= kPayloadCapacity);
    switch (KindOfCommand(le::Get32(buffer.data(), 8))) {
      case RequestKind::ListFiles:
      case RequestKind::ListFilesAndDirs:
      case RequestKind::CopyFromDisk:
      case RequestKind::CopyToDisk: CheckPath(frame); break;
      case RequestKind::FormatCard: CheckFormat(frame); break;
      case RequestKind::CheckCard: CheckCardRequest(frame); break;
      case RequestKind::ListDrives:
      case RequestKind::OpenDrive: break;
      case RequestKind::EndService: return 0;  // the service ends here
    }
  }
}
