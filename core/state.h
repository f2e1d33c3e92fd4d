// The card preparation's failure reason, read by the FormatCard handler for
// its reply.  One thread, no locks.
#pragma once

#include <cstdint>

extern std::int32_t g_ErrorCode;
