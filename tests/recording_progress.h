// A progress sink that keeps what it is told, for tests that run drive,
// partition, ext4 and format work in process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/progress.h"
#include "core/result.h"

namespace tavrix::testing {

class RecordingProgress : public CProgress {
 public:
  std::int32_t SetPos(std::int32_t pos) override;
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // Overall positions as the service would send them: step * 1000 + pos
  // (just pos for work that sets no step).
  std::vector<std::int32_t> positions;
  // The steps in the order they were entered.
  std::vector<std::int32_t> steps;
  std::vector<std::string> lines;

  bool Logged(const std::string& line) const;
  std::string AllLines() const;
};

// A result as the session answers it: the failure's line goes to `sink`, as
// it went there where it happened before failures carried their line.  True
// on success.
template <class T>
[[nodiscard]] bool Told(Result<T> result, CProgress& sink) {
  TellReason(sink, result);
  return result.ok();
}

}  // namespace tavrix::testing
