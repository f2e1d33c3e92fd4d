// The console: log lines above one progress line that is redrawn in place,
// and the final word on the reply.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/cli/card_console.h"
#include "client/cli/cli.h"
#include "client/cli/json_answer.h"
#include "client/cli/progress_display.h"
#include "protocol/control_characters.h"
#include "protocol/error_codes.h"

namespace tavrix::cli {
namespace {

struct ConsoleState {
  bool shown = false;  // a progress line stands on the terminal
  std::string line;    // what it shows
  ProgressTracker tracker;
  bool ended = false;  // the display was ended: later ends draw nothing
  std::uint32_t lastPercent = UINT32_MAX;
  std::uint32_t lastDraw = 0;
  std::string lastLog;  // the service's last log line
};
ConsoleState g_console;

void ClearLine() {
  if (!g_console.shown) return;
  const int columns = std::max(platform::ConsoleColumns(), 2);
  std::fprintf(stderr, "\r%*s\r", columns - 1, "");
  std::fflush(stderr);
}

void DrawLine() {
  std::fprintf(stderr, "\r%s", g_console.line.c_str());
  std::fflush(stderr);
  g_console.shown = true;
}

// Async-signal context: only a fixed buffer and plain calls.
char g_temporaryFile[1100];

extern "C" void OnInterrupt(int) {
  static const char kMessage[] =
      "\ntavrix: interrupted: the service finishes the running command on its own (a format goes on\n"
      "writing the card) and removes its temporary files; the client's temporary files are removed\n";
  if (g_temporaryFile[0] != '\0') static_cast<void>(std::remove(g_temporaryFile));
  static_cast<void>(::write(2, kMessage, sizeof kMessage - 1));
  _exit(130);
}

}  // namespace

std::string TrimmedLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A card name in the line may hold bytes a terminal would obey.
  return EscapeControlCharacters(line);
}

// The format logs its time after a failure as after a success, and the
// copies close with a bare "error" line; the line before says what went wrong.
bool IsClosingLine(const std::string& line) {
  // The copies' closing lines say only that they failed.
  if (line == "CPY:CopyToDisk error" || line == "CPY:CopyFromDisk error") return true;
  static constexpr std::string_view kPrefix = "PHY:", kSuffix = "ms Format done";
  if (line.size() <= kPrefix.size() + kSuffix.size() || line.rfind(kPrefix, 0) != 0) return false;
  if (line.compare(line.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const std::string number = line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void GiveUpWaitingForService(std::uint32_t seconds) {
  std::fprintf(stderr,
               "tavrix: gave up waiting for the service after %u s (--timeout): it is still serving another "
               "client\n",
               seconds);
  std::fflush(stderr);
  std::fflush(stdout);
  if (g_temporaryFile[0] != '\0') static_cast<void>(std::remove(g_temporaryFile));
  // Other cards' threads may be waiting too: the process ends here, without
  // running destructors under their feet.
  std::_Exit(kExitNoConnection);
}

void InstallInterruptHandler(const std::string& temporaryFile) {
  const std::size_t n = std::min(temporaryFile.size(), sizeof g_temporaryFile - 1);
  std::memcpy(g_temporaryFile, temporaryFile.data(), n);
  g_temporaryFile[n] = '\0';
  std::signal(SIGINT, OnInterrupt);
#ifdef SIGTERM
  std::signal(SIGTERM, OnInterrupt);
#endif
}

void FinishProgress(ProgressEnd end) {
  if (end == ProgressEnd::Finished && !g_console.ended && g_console.tracker.AnyFrame()) {
    // 100 % and "done" are drawn here alone: the service's last frames say
    // 100 % after a failure too.
    const int columns = platform::ConsoleColumns();
    if (columns == 0) {
      std::fprintf(stderr, "progress %s\n", g_console.tracker.FinishedLine(0).c_str());
    } else {
      g_console.line = g_console.tracker.FinishedLine(columns);
      ClearLine();
      DrawLine();
    }
  }
  if (g_console.shown) std::fputc('\n', stderr);
  std::fflush(stderr);
  g_console.shown = false;
  g_console.ended = true;
}

void FinishProgress() { FinishProgress(ProgressEnd::Stopped); }

FrameCallbacks ConsoleCallbacks(const Options& options, const ProgressDisplay* display) {
  FrameCallbacks callbacks;
  g_console = ConsoleState{};
  g_console.tracker = ProgressTracker(display);
  callbacks.onProgress = [quiet = options.quiet](std::uint32_t perMille) {
    if (quiet) return;
    const std::uint32_t now = platform::TickCountMs();
    g_console.tracker.Frame(perMille, now);
    const std::uint32_t clamped = g_console.tracker.PerMille();
    // The end is shown only once the reply says the command succeeded.
    if (clamped >= 1000) return;
    const int columns = platform::ConsoleColumns();
    if (columns == 0) {
      // Off a terminal: one line per whole percent.
      if (clamped / 10 == g_console.lastPercent) return;
      g_console.lastPercent = clamped / 10;
      std::fprintf(stderr, "progress %s\n", g_console.tracker.Line(0).c_str());
      std::fflush(stderr);
      return;
    }
    if (g_console.shown && now - g_console.lastDraw < 100 && clamped / 10 == g_console.lastPercent) return;
    g_console.lastPercent = clamped / 10;
    g_console.lastDraw = now;
    g_console.line = g_console.tracker.Line(columns);
    ClearLine();
    DrawLine();
  };
  callbacks.onLog = [quiet = options.quiet](const std::string& raw) {
    const std::string line = TrimmedLine(raw);
    if (!line.empty() && !IsClosingLine(line)) g_console.lastLog = line;
    if (quiet) return;
    ClearLine();
    // The service's log is no part of the command's result: standard output
    // stays for what a script asked for.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (g_console.shown) DrawLine();
  };
  return callbacks;
}

FrameCallbacks SingleCardConsole::Callbacks(const ProgressDisplay* display) {
  return ConsoleCallbacks(m_options, display);
}
void SingleCardConsole::EndProgress(ProgressEnd end) { FinishProgress(end); }
void SingleCardConsole::Error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
void SingleCardConsole::Output(const std::string& line) { std::printf("%s\n", line.c_str()); }
void SingleCardConsole::Ok() {
  if (!m_options.quiet) Output("ok");
}
std::string SingleCardConsole::LastLog() const { return g_console.lastLog; }

std::string FailureResult(const std::optional<Reply>& reply) {
  if (!reply) return "failed: no reply";
  const ErrorDescription* error = DescribeError(reply->ErrorCode());
  return "failed: " + (error != nullptr ? std::string(error->name) : "unknown error");
}

int ReportReplyTo(CardConsole& console, const std::optional<Reply>& reply, bool json) {
  console.EndProgress(reply && !reply->Failed() ? ProgressEnd::Finished : ProgressEnd::Stopped);
  if (!reply) {
    console.Error("tavrix: the service closed the connection without a reply");
    NoteFailure("the service closed the connection without a reply");
    return kExitServiceFailed;
  }
  if (reply->Failed()) {
    const ErrorDescription* error = DescribeError(reply->ErrorCode());
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X", reply->ErrorCode());
    const std::string why = error != nullptr
                                ? std::string(error->name) + " (" + code + "): " + std::string(error->meaning)
                                : std::string("unknown error (") + code + ")";
    console.Error("tavrix: failed: " + why);
    NoteFailure(why);
    // The service says why in the line before its failure reply; shown
    // again here because --quiet hides the log.
    if (const std::string last = console.LastLog(); !last.empty()) {
      console.Error("tavrix: the service's last log line: " + last);
    }
    return kExitServiceFailed;
  }
  if (!json) console.Ok();
  return kExitDone;
}

int ReportReply(const std::optional<Reply>& reply, const Options& options) {
  SingleCardConsole console(options);
  return ReportReplyTo(console, reply, options.json);
}

std::string JsonSummary(const char* command, const std::optional<Reply>& reply, int exitCode, std::uint32_t elapsedMs,
                        const std::string& fields, const std::string& lastLog) {
  const char* result = exitCode == kExitDone ? "ok" : exitCode == kExitRecordsFailed ? "records failed" : "failed";
  std::string error = "null";
  if (reply && reply->Failed()) {
    const ErrorDescription* described = DescribeError(reply->ErrorCode());
    error = "{\"code\":" + std::to_string(reply->ErrorCode()) +
            ",\"name\":" + JsonString(described != nullptr ? std::string(described->name) : "unknown") +
            ",\"meaning\":" + JsonString(described != nullptr ? std::string(described->meaning) : "") +
            ",\"last_log_line\":" + JsonString(lastLog) + "}";
  } else if (!reply) {
    error = "{\"code\":null,\"name\":\"no reply\",\"meaning\":\"the service closed the connection\"}";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", elapsedMs / 1000.0);
  return "{\"command\":" + JsonString(command) + ",\"result\":\"" + result +
         "\",\"exit_code\":" + std::to_string(exitCode) + ",\"error\":" + error + ",\"seconds\":" + seconds + fields +
         "}";
}

void PrintJsonSummary(const char* command, const std::optional<Reply>& reply, int exitCode, std::uint32_t elapsedMs,
                      const std::string& fields) {
  PrintJsonAnswer(JsonSummary(command, reply, exitCode, elapsedMs, fields, g_console.lastLog));
}

}  // namespace tavrix::cli
