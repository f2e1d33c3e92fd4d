// How many cards the service prepares at once, asked without disturbing a
// service from before the question existed.
//
// A client that is about to prepare several cards sends ListDrives with
// kSessionCountFlag in its argument.  The reply is the usual drive list; its
// argument holds the flag again and, in the low bits, the number of clients
// the service serves at the same time.  A service that does not know the
// flag echoes the request's argument unchanged (the flag and a count of 0):
// it serves one client at a time.  Peers that never set the flag see no
// change.
#pragma once

#include <cstdint>

#include "protocol/frame.h"

inline constexpr std::uint32_t kSessionCountFlag = kVerifyFlag;
inline constexpr std::uint32_t kSessionCountMask = 0xFFFFu;
// The most clients a service may serve at once (`--sessions`).
inline constexpr std::uint32_t kMaxSessions = 16;

// The count a ListDrives reply carries: 1 for a service that does not say.
[[nodiscard]] inline std::uint32_t SessionCountOfReply(std::uint32_t replyCommand) {
  if ((replyCommand & kSessionCountFlag) == 0) return 1;
  const std::uint32_t count = replyCommand & kSessionCountMask;
  return count == 0 ? 1 : count;
}
