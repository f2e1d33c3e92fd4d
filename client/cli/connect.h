#pragma once

#include "client/cli/cli.h"

namespace tavrix::cli {
// Connects or prints why not (the cause: no service by that name, nobody
// listening, permission denied, not a pipe); false on failure, and the
// caller exits with kExitNoConnection.
[[nodiscard]] bool ConnectOrComplain(Client& client, const Options& options);
}  // namespace tavrix::cli
