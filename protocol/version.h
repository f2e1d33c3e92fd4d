// The release that the service and its tools report with --version.
#pragma once

inline constexpr const char* kTavrixVersion = "1.0.0";
