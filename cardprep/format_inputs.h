// The host files that a full format names, judged before the card is
// touched: a request that names a device, folder, FIFO, socket or link where
// a file belongs is refused with the card as it was.
#pragma once

#include <optional>
#include <string>

#include "cardprep/format_request.h"
#include "cardprep/image_claim.h"
#include "core/result.h"
#include "platform/platform.h"

namespace cardprep {

// The temporary ext4 image: the file at its path that the format may delete
// at the end, once it has taken it (an existing regular file is replaced,
// a new one created).  Nothing else found there is ever deleted.
struct TemporaryImage {
  std::string path;
  std::optional<platform::FileIdentity> ours;
  // Held until the format ends: no other session builds its image there.
  ImageClaim claim;
};

// Checks the temporary image path, the boot, root and extra images and the
// copy list; a failure's line names the file and the reason.  A file that
// does not exist is left to the stage that needs it.
[[nodiscard]] Status CheckFormatInputs(const FormatRequest& request, TemporaryImage* image);

}  // namespace cardprep
