#include "service/request.h"

#include <algorithm>
#include <cstring>

#include "protocol/card_check_report.h"

RequestKind KindOfCommand(std::uint32_t command) {
  switch (command & kCodeMask) {
    case CMD_LIST_DRIVES: return RequestKind::ListDrives;
    case CMD_OPEN_DRIVE: return RequestKind::OpenDrive;
    case CMD_FORMAT_CARD: return RequestKind::FormatCard;
    case CMD_LIST_FILES: return (command & kCheckCardFlag) != 0 ? RequestKind::CheckCard : RequestKind::ListFiles;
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

bool CheckCardPaths(std::span<const std::uint8_t, kIoBufferSize> frame, std::array<std::string, 3>* paths,
                    std::string* problem) {
  static constexpr const char* kNames[3] = {"boot", "root", "extra"};
  const std::span<const std::uint8_t> payload = ReceivedPayload(frame);
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths->size(); ++i) {
    const auto* start = payload.data() + at;
    const void* end = at < payload.size() ? std::memchr(start, '\0', payload.size() - at) : nullptr;
    if (end == nullptr) {
      *problem = std::string("the ") + kNames[i] + " image path does not end within the " +
                 std::to_string(payload.size()) + " payload bytes";
      return false;
    }
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - start);
    (*paths)[i].assign(reinterpret_cast<const char*>(start), length);
    at += length + 1;
  }
  if (at != payload.size()) {
    *problem = std::to_string(payload.size() - at) + " payload bytes follow the three image paths";
    return false;
  }
  return true;
}
