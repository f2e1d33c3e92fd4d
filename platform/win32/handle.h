// The opaque handle of the platform interface is the HANDLE value itself, so
// INVALID_HANDLE_VALUE and kInvalidHandle are the same number.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace platform {

inline HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(h); }
inline Handle FromWin(HANDLE h) { return reinterpret_cast<Handle>(h); }

static_assert(sizeof(Handle) == sizeof(HANDLE));

}  // namespace platform
