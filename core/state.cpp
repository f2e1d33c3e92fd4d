#include "core/state.h"

std::int32_t g_ErrorCode = 0;
