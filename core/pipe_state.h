// The pipe connection and the request buffer: the server loop and the
// command handlers work on them, the pipe sink writes to the connection.
// One thread, no locks.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern platform::Handle g_hPipe;
extern std::uint8_t* g_IoBuffer;  // header + 1024-byte payload area
