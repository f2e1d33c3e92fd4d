// What the client checks on the host before it asks the service for
// anything: the service opens the files itself, but a mistyped name found
// here costs nothing, while the service finds some only after it has
// started on the card.
#pragma once

#include <string>

#include "client/cli/cli.h"

namespace tavrix::cli {

// The service opens the paths itself, from its own working folder: an
// absolute UTF-8 path.  False when empty or too long for a request.
[[nodiscard]] bool AbsoluteHostPath(const std::string& text, std::string* path);

// Each prints the reason (naming `what` and the path) and returns false when
// the file will not do.
// An existing regular file that can be read.
[[nodiscard]] bool CheckReadableFile(const Subcommand& command, const char* what, const std::string& path);
// ... that is no compressed file the service would write as it stands (a
// zip file, or one named like an archive that it is not).
[[nodiscard]] bool CheckImage(const Subcommand& command, const char* what, const std::string& path);
// ... made of whole 512-byte records.
[[nodiscard]] bool CheckCopyList(const Subcommand& command, const char* what, const std::string& path);
// A name that does not exist yet, in a folder that does.
[[nodiscard]] bool CheckNewFile(const Subcommand& command, const char* what, const std::string& path);

// The archive format the service unpacks ("xz", "gzip", "zstd") that the
// file begins with; nullptr when none.
const char* CompressionOf(const std::string& path);

}  // namespace tavrix::cli
