#pragma once

#include "client/cli/cli.h"

namespace tavrix::cli {
// Connects or prints why not; false on failure.
[[nodiscard]] bool ConnectOrComplain(Client& client, const Options& options);
}  // namespace tavrix::cli
