// Defined with the core, so that the pipe sink links without the server
// loop.
#include "core/pipe_state.h"

platform::Handle g_hPipe = platform::kInvalidHandle;
std::uint8_t* g_IoBuffer = nullptr;
