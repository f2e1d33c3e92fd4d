#pragma once

#include <string>

inline constexpr const char kDefaultPipeName[] = "\\\\.\\pipe\\TavrixFormat";

// Start-up and the server loop; returns the process exit code.
int RunService(const std::string& pipeName);
