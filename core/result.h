// How a failure travels outside the ext4 kit: one value holding the code a
// failed reply carries and the line that says what failed and why.  A step
// returns Status (or Result<T> when it also yields a value); its caller
// either handles the failure or hands it up with TRY.  The line is logged
// where the command's answer is made (Session::Answer), which also puts the
// code into the reply, so no failure is told twice or lost on the way.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/progress.h"
#include "protocol/error_codes.h"

// `reason` is the log line as the client reads it: its prefix ("PHY:",
// "EXT:", ...) and its line end included; a reason of several lines is
// logged a line at a time.  It is empty when the step's own lines were
// logged where they happened, or once TellReason has logged it.
struct Failure {
  ErrorCode code;
  std::string reason;
  // The code behind it (the ext4 kit's, or a creator's number), for a
  // caller that words the failure its own way, as the card-image tool does;
  // 0 when there is none.
  std::int32_t cause = 0;

  // The same failure answered with another code: a caller that knows what
  // the failing step meant to the command says so.
  [[nodiscard]] Failure WithCode(ErrorCode other) && {
    code = other;
    return std::move(*this);
  }
  [[nodiscard]] Failure WithCause(std::int32_t behind) && {
    cause = behind;
    return std::move(*this);
  }
  // The same failure with one more line after its reason: what the failing
  // step meant to its caller.
  [[nodiscard]] Failure Followed(const std::string& line) && {
    reason += line;
    return std::move(*this);
  }
};

// A failure whose line is printf-formatted.
[[nodiscard]] Failure Fail(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A printf-formatted line, for a reason built from parts.
[[nodiscard]] std::string FormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] std::string FormatLineV(const char* format, std::va_list args);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::move(value)) {}              // NOLINT: a value is a success
  Result(Failure failure) : m_failure(std::move(failure)) {}  // NOLINT: as is a failure

  [[nodiscard]] bool ok() const { return !m_failure; }
  explicit operator bool() const { return ok(); }
  // Only on success.
  T& value() { return *m_value; }
  const T& value() const { return *m_value; }
  T* operator->() { return &*m_value; }
  // Only on failure.
  const Failure& failure() const { return *m_failure; }
  Failure& failure() { return *m_failure; }
  [[nodiscard]] Failure TakeFailure() { return std::move(*m_failure); }

 private:
  std::optional<T> m_value;
  std::optional<Failure> m_failure;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : m_failure(std::move(failure)) {}  // NOLINT: a failure converts

  [[nodiscard]] bool ok() const { return !m_failure; }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { return *m_failure; }
  Failure& failure() { return *m_failure; }
  [[nodiscard]] Failure TakeFailure() { return std::move(*m_failure); }

 private:
  std::optional<Failure> m_failure;
};

using Status = Result<void>;

[[nodiscard]] inline Status Ok() { return {}; }

// Hands a failure up unchanged; on success the expression's value (if any)
// is dropped.
// Logs the failure's line to `sink` now and leaves the reason empty: for a
// command whose own closing line must follow the reason, as the format's
// time line does.
void TellReason(CProgress& sink, Failure& failure);
// The same for a result: nothing after a success.
template <class T>
void TellReason(CProgress& sink, Result<T>& result) {
  if (!result) TellReason(sink, result.failure());
}

#define TRY(expression)                               \
  do {                                                \
    auto tryResult_ = (expression);                   \
    if (!tryResult_) return tryResult_.TakeFailure(); \
  } while (false)
