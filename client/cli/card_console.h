// Where one card's run reports while it goes: straight to the console when
// the command prepares one card, one line of the board among others when it
// prepares several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"

namespace tavrix::cli {

struct Options;
struct ProgressDisplay;

// How a request's progress display ends: only a command that succeeded shows
// 100 % and "done".
enum class ProgressEnd { Stopped, Finished };

class CardConsole {
 public:
  virtual ~CardConsole() = default;
  // The callbacks for one request's progress and log frames.
  [[nodiscard]] virtual FrameCallbacks Callbacks(const ProgressDisplay* display) = 0;
  // Ends the progress display before the run's closing lines.
  virtual void EndProgress(ProgressEnd end) = 0;
  // One line (without its newline) for standard error or standard output.
  virtual void Error(const std::string& line) = 0;
  virtual void Output(const std::string& line) = 0;
  // The "ok" of a success, on standard output; --quiet keeps it back.
  virtual void Ok() = 0;
  // The service's last log line that says why (not a bare closing line).
  [[nodiscard]] virtual std::string LastLog() const = 0;
};

// Today's console: the one-card output of every card command.
class SingleCardConsole final : public CardConsole {
 public:
  explicit SingleCardConsole(const Options& options) : m_options(options) {}
  [[nodiscard]] FrameCallbacks Callbacks(const ProgressDisplay* display) override;
  void EndProgress(ProgressEnd end) override;
  void Error(const std::string& line) override;
  void Output(const std::string& line) override;
  void Ok() override;
  [[nodiscard]] std::string LastLog() const override;

 private:
  const Options& m_options;
};

// What one card's run came to: what the table and the JSON array show.
struct CardOutcome {
  int exitCode = 0;
  // The command's --json object, also when the card was never reached.
  std::string json;
  bool requestSent = false;
  std::string result;                         // "ok", "records failed", "failed: ERR_...", a check's verdict
  std::uint32_t elapsedMs = 0;                // from the connection on
  std::optional<std::uint64_t> bytesWritten;  // none: the command writes nothing
  std::optional<bool> verified;               // none: not a question for this command or run
};

// The one-line words of a failed reply ("failed: ERR_OPEN_DRIVE").
std::string FailureResult(const std::optional<Reply>& reply);

// "ok" or the error with its name and meaning, through `console`; the exit code.
int ReportReplyTo(CardConsole& console, const std::optional<Reply>& reply, bool json);

// The --json object of a command that changes or reads the card (see
// PrintJsonSummary), as text without its newline.
std::string JsonSummary(const char* command, const std::optional<Reply>& reply, int exitCode, std::uint32_t elapsedMs,
                        const std::string& fields, const std::string& lastLog);

// Connects; the reason when it fails ("cannot connect to ...", without the
// program's name), else empty.
std::string ConnectFailure(Client& client, const Options& options);

// Connects and opens `drive` in the same connection; when either fails, the
// outcome (exit code 3 or the open's failure, reported through `console`).
[[nodiscard]] std::optional<CardOutcome> ConnectAndOpenCard(Client& client, const Options& options, std::uint32_t drive,
                                                            CardConsole& console, const char* command,
                                                            std::uint32_t started);

// --timeout ran out before the service took up the connection: says so and
// ends the process with kExitNoConnection (the service has begun nothing of
// the command; the client's temporary file is removed as on Ctrl-C).
[[noreturn]] void GiveUpWaitingForService(std::uint32_t seconds);

// Service log lines: trailing line ends cut, control characters escaped (a
// card name in a line may hold them); whether a line only closes a
// failed command (the line before it says why).
std::string TrimmedLine(std::string line);
bool IsClosingLine(const std::string& line);

}  // namespace tavrix::cli
