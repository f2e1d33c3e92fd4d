#pragma once

#include <string>

// Start-up and the server loop; returns the process exit code.
[[nodiscard]] int RunService(const std::string& pipeName);
