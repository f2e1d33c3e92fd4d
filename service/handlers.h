// Command handlers.  Each reads its request from the session's buffer, writes
// its reply in place and returns the reply length (16 or more).
#pragma once

#include <cstdint>

class Session;

[[nodiscard]] std::int32_t OnListDrives(Session& session);
[[nodiscard]] std::int32_t OnOpenDrive(Session& session);
[[nodiscard]] std::int32_t OnFormatCard(Session& session);
[[nodiscard]] std::int32_t OnListFiles(Session& session, int withDirs);
[[nodiscard]] std::int32_t OnCopyFromDisk(Session& session);
[[nodiscard]] std::int32_t OnCopyToDisk(Session& session);
[[nodiscard]] std::int32_t OnCheckCard(Session& session);
