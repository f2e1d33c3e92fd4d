#pragma once

#include <cstdint>

// Runs the request in g_IoBuffer.  Result: 16 or more, the reply length;
// 0, send nothing; negative, end the service.
[[nodiscard]] std::int32_t DispatchRequest();
