#pragma once

#include "client/cli/cli.h"

namespace tavrix::cli {
// Connects or prints why not; false on failure.
bool ConnectOrComplain(Client& client, const Options& options);
}  // namespace tavrix::cli
