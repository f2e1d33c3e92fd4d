// The tool's progress sink: log lines go to standard error, progress nowhere.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "core/progress.h"

namespace tavrix_ext4 {

class StderrProgress : public CProgress {
 public:
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n >= 0 ? 1 : 0;
  }
};

}  // namespace tavrix_ext4
