#pragma once

#include <cstdint>
#include <string>

// Start-up and the server loop; returns the process exit code.
// `sessions` clients are served at the same time, each in a session of its
// own; with 1 the next client waits until the one served has gone.
[[nodiscard]] int RunService(const std::string& pipeName, std::uint32_t sessions = 1);
