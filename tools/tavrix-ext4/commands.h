// The subcommands of tavrix-ext4.  Each returns the process exit code and
// writes its own message to standard error on failure.
#pragma once

#include <string>
#include <vector>

#include "tools/tavrix-ext4/image.h"

namespace tavrix_ext4 {

using Args = std::vector<std::string>;

// Commands that work on a mounted file system (ls, cat, get, put, mkdir, rm,
// stat): they mount the image, run and unmount.  `verbose` shows the kit's
// own log lines on standard error.
[[nodiscard]] int RunMountedCommand(const ImageLocation& image, const std::string& command, const Args& args,
                                    bool verbose);

// mkfs [--size BYTES] [--label L] [--no-journal]
[[nodiscard]] int RunMkfs(const ImageLocation& image, const Args& args);

// check [--boot P] [--rootfs P] [--extra P] [--json]: the card check on a
// whole card image or device, read only.  0 complete, 5 incomplete, 6
// damaged, 1 failure, 2 usage.
[[nodiscard]] int RunCheck(const ImageLocation& image, const Args& args);

// Text for a kit error number, e.g. "ENOSPC (28)".
std::string KitError(int rc);

// True for the commands RunMountedCommand knows.
bool IsMountedCommand(const std::string& command);

}  // namespace tavrix_ext4
