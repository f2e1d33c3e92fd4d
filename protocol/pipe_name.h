// The pipe that the service listens on and the client connects to unless
// told otherwise.
#pragma once

inline constexpr const char kDefaultPipeName[] = "\\\\.\\pipe\\TavrixFormat";
