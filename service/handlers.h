// Command handlers.  Each reads its request from the session's buffer and,
// on success, writes its reply in place and yields the reply length (16 or
// more).  A failure comes back as its code and line, which the dispatcher
// turns into the reply and the log (Session::Answer).
#pragma once

#include <cstdint>

#include "core/result.h"

class Session;

using Reply = Result<std::int32_t>;

[[nodiscard]] Reply OnListDrives(Session& session);
[[nodiscard]] Reply OnOpenDrive(Session& session);
[[nodiscard]] Reply OnFormatCard(Session& session);
[[nodiscard]] Reply OnListFiles(Session& session, int withDirs);
[[nodiscard]] Reply OnCopyFromDisk(Session& session);
[[nodiscard]] Reply OnCopyToDisk(Session& session);
[[nodiscard]] Reply OnCheckCard(Session& session);
