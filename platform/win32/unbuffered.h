// Handles opened without system buffering (the raw drive) take transfers only
// from sector-aligned memory.  They are remembered here so that Read and
// Write can pass a caller's unaligned buffer through an aligned one.
#pragma once

#include <windows.h>

namespace platform::win32 {

void RememberUnbuffered(HANDLE h);
void ForgetUnbuffered(HANDLE h);
bool IsUnbuffered(HANDLE h);

}  // namespace platform::win32
