// Shared service state: one thread, no locks.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern platform::Handle g_hPipe;
extern std::uint8_t* g_IoBuffer;  // header + 1024-byte payload area
extern std::int32_t g_ErrorCode;
