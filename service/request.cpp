#include "service/request.h"

#include <algorithm>
#include <cstring>

RequestKind KindOfCommand(std::uint32_t command) {
  switch (command & kCodeMask) {
    case CMD_LIST_DRIVES: return RequestKind::ListDrives;
    case CMD_OPEN_DRIVE: return RequestKind::OpenDrive;
    case CMD_FORMAT_CARD: return RequestKind::FormatCard;
    case CMD_LIST_FILES: return RequestKind::ListFiles;
    case CMD_LIST_FILES_AND_DIRS: return RequestKind::ListFilesAndDirs;
    case CMD_COPY_FROM_DISK: return RequestKind::CopyFromDisk;
    case CMD_COPY_TO_DISK: return RequestKind::CopyToDisk;
    default: return RequestKind::EndService;
  }
}

std::span<const std::uint8_t> ReceivedPayload(std::span<const std::uint8_t, kIoBufferSize> frame) {
  const auto length = static_cast<std::int32_t>(le::Get32(frame.data(), 4));
  const auto received = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, kPayloadCapacity));
  return frame.subspan(kHeaderSize, received);
}

const char* RequestPath(std::span<const std::uint8_t, kIoBufferSize> frame) {
  const std::span<const std::uint8_t> payload = ReceivedPayload(frame);
  if (payload.empty()) return nullptr;
  const char* path = reinterpret_cast<const char*>(payload.data());
  return std::memchr(path, '\0', payload.size()) != nullptr ? path : nullptr;
}
