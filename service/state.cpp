// Shared service state lives with the core, so that every library that
// reports progress links without the server loop.
#include "service/state.h"

platform::Handle g_hPipe = platform::kInvalidHandle;
std::uint8_t* g_IoBuffer = nullptr;
std::int32_t g_ErrorCode = 0;
