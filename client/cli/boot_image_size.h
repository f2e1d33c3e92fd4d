// The boot image against partition 2, judged before the request is sent:
// the service would refuse it too, but only once it has looked at the card.
#pragma once

#include <cstdint>
#include <string>

#include "client/cli/cli.h"

namespace tavrix::cli {

// False (with one line on standard error naming the sizes in MiB and the
// --p2-sectors that holds three copies) when the boot image at `path` does
// not fit a third of the partition 2 that `p2Sectors` makes.  An image
// whose size cannot be told here is left to the service.
[[nodiscard]] bool CheckBootImageSize(const Subcommand& command, const std::string& path, std::int32_t p2Sectors);

}  // namespace tavrix::cli
