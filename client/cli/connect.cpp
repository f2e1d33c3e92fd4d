// Reaching the service, and opening the card in the same connection.
#include <atomic>
#include <cstdio>

#include "client/cli/card_console.h"
#include "client/cli/connect.h"
#include "client/cli/json_answer.h"

namespace tavrix::cli {

namespace {
const char* Cause(platform::ConnectFailure why) {
  switch (why) {
    case platform::ConnectFailure::NoService: return "no service at that name (is tavrix-service running?)";
    case platform::ConnectFailure::NotListening: return "the name exists but no service is listening on it";
    case platform::ConnectFailure::PermissionDenied:
      return "permission denied (the service admits its own user only; as root, also group disk)";
    case platform::ConnectFailure::NotAPipe: return "that name is not a pipe or socket";
    case platform::ConnectFailure::Busy: return "the service stayed busy with another client";
    case platform::ConnectFailure::None:
    case platform::ConnectFailure::Other: break;
  }
  return nullptr;
}
}  // namespace

// A connection that gets no first frame for this long waits in the queue of
// a service that serves another client.
constexpr std::uint32_t kBusyNoticeMs = 1000;

std::string ConnectFailure(Client& client, const Options& options) {
  FirstFrameWait wait;
  wait.noticeAfterMs = kBusyNoticeMs;
  wait.giveUpAfterMs = options.timeoutSeconds * 1000;
  wait.onWaiting = [quiet = options.quiet, seconds = options.timeoutSeconds] {
    static std::atomic<bool> said{false};  // several cards wait in several connections
    if (quiet || said.exchange(true)) return;
    if (seconds == 0) {
      std::fprintf(stderr, "tavrix: the service is serving another client; waiting\n");
    } else {
      std::fprintf(stderr, "tavrix: the service is serving another client; waiting (up to %u s, --timeout)\n", seconds);
    }
    std::fflush(stderr);
  };
  wait.onGiveUp = [seconds = options.timeoutSeconds] { GiveUpWaitingForService(seconds); };
  client.SetFirstFrameWait(std::move(wait));
  platform::ConnectFailure why = platform::ConnectFailure::None;
  if (client.Connect(options.pipe, &why)) return {};
  const std::uint32_t error = platform::LastError();
  const char* cause = Cause(why);
  const std::string address = platform::PipeAddress(options.pipe);
  const std::string failure = "cannot connect to " + options.pipe +
                              (address != options.pipe ? " (" + address + ")" : "") + ": " +
                              (cause != nullptr ? std::string(cause) : platform::ErrorText(error));
  NoteFailure(failure);
  return failure;
}

bool ConnectOrComplain(Client& client, const Options& options) {
  const std::string failure = ConnectFailure(client, options);
  if (failure.empty()) return true;
  std::fprintf(stderr, "tavrix: %s\n", failure.c_str());
  return false;
}

std::optional<CardOutcome> ConnectAndOpenCard(Client& client, const Options& options, std::uint32_t drive,
                                              CardConsole& console, const char* command, std::uint32_t started) {
  CardOutcome outcome;
  if (const std::string failure = ConnectFailure(client, options); !failure.empty()) {
    console.Error("tavrix: " + failure);
    outcome.exitCode = kExitNoConnection;
    outcome.result = "cannot connect";
    outcome.json = "{\"command\":" + JsonString(command) +
                   ",\"result\":\"failed\",\"exit_code\":" + std::to_string(kExitNoConnection) +
                   ",\"error\":{\"code\":null,\"name\":\"no connection\",\"meaning\":" + JsonString(failure) +
                   "},\"seconds\":0.000}";
    return outcome;
  }
  const auto opened = client.Call(CMD_OPEN_DRIVE | drive, {}, console.Callbacks(nullptr));
  if (opened && !opened->Failed()) return std::nullopt;
  outcome.exitCode = ReportReplyTo(console, opened, options.json);
  outcome.result = FailureResult(opened);
  outcome.elapsedMs = platform::TickCountMs() - started;
  outcome.json = JsonSummary(command, opened, outcome.exitCode, outcome.elapsedMs, "", console.LastLog());
  return outcome;
}

std::optional<int> ConnectAndOpen(Client& client, const Options& options, std::uint32_t drive, const char* command) {
  SingleCardConsole console(options);
  if (const auto failed = ConnectAndOpenCard(client, options, drive, console, command, platform::TickCountMs())) {
    if (options.json) PrintJsonAnswer(failed->json);
    return failed->exitCode;
  }
  return std::nullopt;
}

}  // namespace tavrix::cli
