#include "core/result.h"

#include <cstdio>
#include <vector>

std::string FormatLineV(const char* format, std::va_list args) {
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string FormatLine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string line = FormatLineV(format, args);
  va_end(args);
  return line;
}

Failure Fail(ErrorCode code, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Failure failure{code, FormatLineV(format, args)};
  va_end(args);
  return failure;
}

void TellReason(CProgress& sink, Failure& failure) {
  // Clients take each log frame for one line.
  std::size_t at = 0;
  while (at < failure.reason.size()) {
    std::size_t end = failure.reason.find('\n', at);
    end = end == std::string::npos ? failure.reason.size() : end + 1;
    sink.Log("%s", failure.reason.substr(at, end - at).c_str());
    at = end;
  }
  failure.reason.clear();
}
