// Wire format shared by the service and its clients: the 16-byte frame
// header and the command codes.  The error codes are in error_codes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/le.h"

inline constexpr std::uint32_t FRAME_MAGIC = 0x7777ABCD;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kPayloadCapacity = 1024;
inline constexpr std::size_t kIoBufferSize = kHeaderSize + kPayloadCapacity;

// Command word layout.
inline constexpr std::uint32_t kReplyFlag = 0x80000000u;
inline constexpr std::uint32_t kErrorFlag = 0x40000000u;
inline constexpr std::uint32_t kCodeMask = 0x3F000000u;
inline constexpr std::uint32_t kArgumentMask = 0x00FFFFFFu;
// Bit 23 of a FormatCard or CopyToDisk argument asks the service to read
// back what it wrote and compare it with what it meant to write.  FormatCard
// keeps bits 0 to 22 for the written-chunks-only flag (any of them set);
// CopyToDisk reads no other bit.
inline constexpr std::uint32_t kVerifyFlag = 0x00800000u;
inline constexpr std::uint32_t kWrittenChunksMask = 0x007FFFFFu;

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
