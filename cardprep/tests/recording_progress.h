// A progress sink that keeps what it is told, for tests that run stages in
// process.
#pragma once

#include <string>
#include <vector>

#include "core/progress.h"

namespace cardprep::fixtures {

class RecordingProgress : public CProgress {
 public:
  std::int32_t SetPos(std::int32_t pos) override;
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // Overall positions as the service would send them: step * 1000 + pos.
  std::vector<std::int32_t> positions;
  std::vector<std::int32_t> steps;
  std::vector<std::string> lines;

  bool Logged(const std::string& line) const;
  std::string AllLines() const;
};

}  // namespace cardprep::fixtures
