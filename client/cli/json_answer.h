// With --json a script reads exactly one JSON value on standard output, for
// a failure as for a success.  The commands print their own objects; any
// outcome that printed none (a usage error, no connection, a refusal before
// the service was asked) is answered here, with the reason last noted.
#pragma once

#include <cstdint>
#include <string>

namespace tavrix::cli {

// Set once from the command line, before anything can fail.
void SetJsonAnswers(bool on);
[[nodiscard]] bool JsonAnswers();

// Prints `value` (an object or a listing's array) and a newline on standard
// output, and remembers that this run has answered.
void PrintJsonAnswer(const std::string& value);
[[nodiscard]] bool JsonAnswered();
// Standard output holds the answer already, as text asked for (--help).
void MarkAnswered();

// The reason a run failed, as told on standard error (the last one counts).
void NoteFailure(const std::string& reason);

// The object for a run that printed none: the command (empty when none was
// named), the exit code and, unless it is 0, the noted reason.
[[nodiscard]] std::string FallbackJsonAnswer(const std::string& command, int exitCode);

// Prints the fallback object when --json is on and the run has not answered.
void EnsureJsonAnswer(const std::string& command, int exitCode);

}  // namespace tavrix::cli
