// Wire format shared by the service and its clients: the 16-byte frame
// header, command codes and error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/le.h"

inline constexpr std::uint32_t FRAME_MAGIC = 0x7777ABCD;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kPayloadCapacity = 1024;
inline constexpr std::size_t kIoBufferSize = kHeaderSize + kPayloadCapacity;

// Command word layout.
inline constexpr std::uint32_t kReplyFlag = 0x80000000u;
inline constexpr std::uint32_t kErrorFlag = 0x40000000u;
inline constexpr std::uint32_t kCodeMask = 0x3F000000u;
inline constexpr std::uint32_t kArgumentMask = 0x00FFFFFFu;

enum CommandCode : std::uint32_t {
  CMD_LIST_DRIVES = 0x01000000u,
  CMD_OPEN_DRIVE = 0x02000000u,
  CMD_FORMAT_CARD = 0x03000000u,
  CMD_LIST_FILES = 0x04000000u,
  CMD_COPY_FROM_DISK = 0x05000000u,
  CMD_PROGRESS_FRAME = 0x07000000u,
  CMD_LOG_FRAME = 0x08000000u,
  CMD_COPY_TO_DISK = 0x09000000u,
  CMD_LIST_FILES_AND_DIRS = 0x0A000000u,
};

enum ErrorCode : std::uint32_t {
  ERR_OPEN_DRIVE = 0x0F,
  ERR_NO_DRIVE = 0x10,
  ERR_LIST = 0x11,
  ERR_COPY = 0x12,
  ERR_PARTITIONING = 0x15,
  ERR_NO_DATA_PARTITION = 0x16,
  ERR_EXT4_CREATE = 0x17,
  ERR_NO_PARTITION = 0x18,
  ERR_EXT4_COPY = 0x19,
  ERR_BOOT_PARTITION = 0x1B,
  ERR_IMAGE_TOO_LARGE = 0x1C,
  ERR_IMAGE_MISSING = 0x1D,
  ERR_NO_MEMORY = 0x1E,
  ERR_WRITE = 0x1F,
  ERR_IMAGE_READ = 0x20,
};

struct FrameHeader {
  std::uint32_t Magic = FRAME_MAGIC;
  std::int32_t Length = 0;
  std::uint32_t Command = 0;
  std::uint32_t Value = 0;
};

inline FrameHeader DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  FrameHeader h;
  h.Magic = le::Get32(bytes.data(), 0);
  h.Length = static_cast<std::int32_t>(le::Get32(bytes.data(), 4));
  h.Command = le::Get32(bytes.data(), 8);
  h.Value = le::Get32(bytes.data(), 12);
  return h;
}

inline void EncodeHeader(const FrameHeader& h, std::span<std::uint8_t, kHeaderSize> bytes) {
  le::Put32(bytes.data(), 0, h.Magic);
  le::Put32(bytes.data(), 4, static_cast<std::uint32_t>(h.Length));
  le::Put32(bytes.data(), 8, h.Command);
  le::Put32(bytes.data(), 12, h.Value);
}

// The command word of a failed reply: the command code kept, the error flag
// set, the argument replaced by the error code.  The reply flag is added by
// the server loop.
inline constexpr std::uint32_t FailedCommand(std::uint32_t command, std::uint32_t error) {
  return (command & kCodeMask) | kErrorFlag | (error & kArgumentMask);
}

inline constexpr bool IsCommand(std::uint32_t code) {
  switch (code) {
    case CMD_LIST_DRIVES:
    case CMD_OPEN_DRIVE:
    case CMD_FORMAT_CARD:
    case CMD_LIST_FILES:
    case CMD_COPY_FROM_DISK:
    case CMD_COPY_TO_DISK:
    case CMD_LIST_FILES_AND_DIRS:
      return true;
    default:
      return false;
  }
}
