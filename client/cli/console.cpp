// The console: log lines above one progress line that is redrawn in place,
// and the final word on the reply.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/cli/card_console.h"
#include "client/cli/cli.h"
#include "client/cli/json_answer.h"
#include "client/cli/progress_display.h"
#include "protocol/format_steps.h"
#include "protocol/error_codes.h"

namespace tavrix::cli {
namespace {

struct ConsoleState {
  bool shown = false;         // a progress line stands on the terminal
  std::string line;           // what it shows
  std::uint32_t started = 0;  // tick of the first frame of the command
  bool anyFrame = false;
  std::uint32_t lastPercent = UINT32_MAX;
  std::int64_t step = -1;  // the step shown, and when it began
  std::uint32_t stepStarted = 0;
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

std::string Duration(std::uint32_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", seconds / 60, seconds % 60);
  }
  return text;
}

std::string Bytes(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  } else if (bytes >= 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
  }
  return text;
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
  return line;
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

std::string ProgressLine(const ProgressDisplay* display, std::uint32_t perMille, std::uint32_t elapsedMs,
                         std::uint32_t stepElapsedMs, int columns) {
  // Frames past the end (a command after a format inherits its step count)
  // are shown as the end.
  const std::uint32_t clamped = std::min<std::uint32_t>(perMille, 1000);
  char text[160];
  std::string info;
  std::snprintf(text, sizeof text, "%3u%%", clamped / 10);
  info = text;
  if (display != nullptr && !display->steps.empty()) {
    const auto total = static_cast<std::uint32_t>(display->steps.size());
    const std::uint32_t scaled = clamped * total;  // in thousandths of a step
    const std::uint32_t step = std::min(scaled / 1000, total - 1);
    const double inStep = std::clamp((static_cast<double>(scaled) - step * 1000.0) / 1000.0, 0.0, 1.0);
    // A step may span several numbers (the image file): measure from its first.
    std::uint32_t first = step;
    while (first > 0 && display->steps[first - 1].name == display->steps[step].name) --first;
    std::uint32_t last = step;
    while (last + 1 < total && display->steps[last + 1].name == display->steps[step].name) ++last;
    double fraction = std::clamp(((step - first) + inStep) / (last - first + 1), 0.0, 1.0);
    const ProgressStep& s = display->steps[step];
    std::snprintf(text, sizeof text, " step %u/%u %s", step + 1, total, clamped >= 1000 ? "done" : s.name.c_str());
    info += text;
    if (s.unpacks && clamped < 1000) {
      constexpr double kUnpacked = kUnpackPositions / 1000.0;
      if (fraction < kUnpacked) {
        info += " (unpacking)";
        fraction = -1;  // neither copies nor bytes yet
      } else {
        fraction = (fraction - kUnpacked) / (1 - kUnpacked);
      }
    }
    if (s.copies > 1 && clamped < 1000 && fraction >= 0) {
      const int copy = std::min(static_cast<int>(fraction * s.copies) + 1, s.copies);
      std::snprintf(text, sizeof text, " %d/%d", copy, s.copies);
      info += text;
    }
    if (s.bytes > 0 && clamped < 1000 && fraction >= 0) {
      const double done = fraction * static_cast<double>(s.bytes);
      info += "  " + Bytes(done) + " of " + Bytes(static_cast<double>(s.bytes));
      if (stepElapsedMs >= 1000 && done > 0) info += "  " + Bytes(done * 1000.0 / stepElapsedMs) + "/s";
    }
  }
  // The time left is the whole command's, from its pace so far.
  if (clamped >= 10 && clamped < 1000 && elapsedMs >= 3000) {
    const auto left = static_cast<std::uint32_t>(static_cast<double>(elapsedMs) * (1000 - clamped) / clamped / 1000);
    info += "  about " + Duration(left) + " left";
  }
  if (columns <= 0) return info;
  const int room = columns - 1;  // the last column would wrap on some terminals
  if (static_cast<int>(info.size()) > room) return info.substr(0, static_cast<std::size_t>(std::max(room, 0)));
  const int barWidth = std::min(room - static_cast<int>(info.size()) - 3, 40);
  if (barWidth < 10) return info;
  const int filled = static_cast<int>(clamped * static_cast<std::uint32_t>(barWidth) / 1000);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "] " + info;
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

void FinishProgress() {
  if (g_console.shown) std::fputc('\n', stderr);
  g_console.shown = false;
}

FrameCallbacks ConsoleCallbacks(const Options& options, const ProgressDisplay* display) {
  FrameCallbacks callbacks;
  g_console = ConsoleState{};
  callbacks.onProgress = [display, quiet = options.quiet](std::uint32_t perMille) {
    if (quiet) return;
    const std::uint32_t now = platform::TickCountMs();
    if (!g_console.anyFrame) {
      g_console.anyFrame = true;
      g_console.started = now;
    }
    const std::uint32_t clamped = std::min<std::uint32_t>(perMille, 1000);
    if (display != nullptr && !display->steps.empty()) {
      const std::int64_t step = clamped * display->steps.size() / 1000;
      if (step != g_console.step) {
        g_console.step = step;
        g_console.stepStarted = now;
      }
    }
    const int columns = platform::ConsoleColumns();
    if (columns == 0) {
      // Off a terminal: one line per whole percent.
      if (clamped / 10 == g_console.lastPercent) return;
      g_console.lastPercent = clamped / 10;
      std::fprintf(stderr, "progress %s\n",
                   ProgressLine(display, clamped, now - g_console.started, now - g_console.stepStarted, 0).c_str());
      std::fflush(stderr);
      return;
    }
    // The end is drawn with the reply: a failed command shows where it stopped.
    if (clamped >= 1000) return;
    if (g_console.shown && now - g_console.lastDraw < 100 && clamped / 10 == g_console.lastPercent) return;
    g_console.lastPercent = clamped / 10;
    g_console.lastDraw = now;
    g_console.line = ProgressLine(display, clamped, now - g_console.started, now - g_console.stepStarted, columns);
    ClearLine();
    DrawLine();
  };
  callbacks.onLog = [quiet = options.quiet, json = options.json](const std::string& raw) {
    const std::string line = TrimmedLine(raw);
    if (!line.empty() && !IsClosingLine(line)) g_console.lastLog = line;
    if (quiet) return;
    ClearLine();
    // With --json, standard output carries the JSON alone.
    std::FILE* out = json ? stderr : stdout;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    if (g_console.shown) DrawLine();
  };
  return callbacks;
}

FrameCallbacks SingleCardConsole::Callbacks(const ProgressDisplay* display) {
  return ConsoleCallbacks(m_options, display);
}
void SingleCardConsole::EndProgress() { FinishProgress(); }
void SingleCardConsole::Error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
void SingleCardConsole::Output(const std::string& line) { std::printf("%s\n", line.c_str()); }
std::string SingleCardConsole::LastLog() const { return g_console.lastLog; }

std::string FailureResult(const std::optional<Reply>& reply) {
  if (!reply) return "failed: no reply";
  const ErrorDescription* error = DescribeError(reply->ErrorCode());
  return "failed: " + (error != nullptr ? std::string(error->name) : "unknown error");
}

int ReportReplyTo(CardConsole& console, const std::optional<Reply>& reply, bool json) {
  console.EndProgress();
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
  if (!json) console.Output("ok");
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
