// What a request in the buffer asks for, read from its bytes only: the
// command, and the host path that the ext4 commands take as their payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/frame.h"

enum class RequestKind {
  ListDrives,
  OpenDrive,
  FormatCard,
  ListFiles,
  ListFilesAndDirs,
  CopyFromDisk,
  CopyToDisk,
  CheckCard,   // ListFiles with kCheckCardFlag
  EndService,  // any other code, reply bit and error bit ignored
};

[[nodiscard]] RequestKind KindOfCommand(std::uint32_t command);

// The payload bytes that arrived with the request in `frame` (header and
// payload area): none for a negative Length, at most the payload area.
[[nodiscard]] std::span<const std::uint8_t> ReceivedPayload(std::span<const std::uint8_t, kIoBufferSize> frame);

// The host path of the request: only the bytes that arrived with it count,
// and they must hold its NUL.  Null when they do not.
[[nodiscard]] const char* RequestPath(std::span<const std::uint8_t, kIoBufferSize> frame);

// The three image paths of a CheckCard request (boot, root, extra; empty
// when not given): three NUL-terminated strings that fill the received
// bytes exactly.  False with *problem saying what is wrong with the payload.
[[nodiscard]] bool CheckCardPaths(std::span<const std::uint8_t, kIoBufferSize> frame, std::array<std::string, 3>* paths,
                                  std::string* problem);
