#pragma once

#include <cstdint>

class Session;

// Runs the request in the session's buffer.  Result: 16 or more, the reply
// length; 0, send nothing; negative, end the service.
[[nodiscard]] std::int32_t DispatchRequest(Session& session);
