// Reaching the service, and opening the card in the same connection.
#include <cstdio>

#include "client/cli/connect.h"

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

bool ConnectOrComplain(Client& client, const Options& options) {
  platform::ConnectFailure why = platform::ConnectFailure::None;
  if (client.Connect(options.pipe, &why)) return true;
  const std::uint32_t error = platform::LastError();
  const char* cause = Cause(why);
  const std::string address = platform::PipeAddress(options.pipe);
  std::fprintf(stderr, "tavrix: cannot connect to %s%s%s%s: %s\n", options.pipe.c_str(),
               address != options.pipe ? " (" : "", address != options.pipe ? address.c_str() : "",
               address != options.pipe ? ")" : "", cause != nullptr ? cause : platform::ErrorText(error).c_str());
  return false;
}

std::optional<int> ConnectAndOpen(Client& client, const Options& options, std::uint32_t drive) {
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  const auto opened = client.Call(CMD_OPEN_DRIVE | drive, {}, ConsoleCallbacks(options));
  if (!opened || opened->Failed()) return ReportReply(opened, options);
  return std::nullopt;
}

}  // namespace tavrix::cli
