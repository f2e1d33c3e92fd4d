// Command handlers.  Each reads its request from g_IoBuffer, writes its reply
// in place and returns the reply length (16 or more).
#pragma once

#include <cstdint>

[[nodiscard]] std::int32_t OnListDrives();
[[nodiscard]] std::int32_t OnOpenDrive();
[[nodiscard]] std::int32_t OnFormatCard();
[[nodiscard]] std::int32_t OnListFiles(int withDirs);
[[nodiscard]] std::int32_t OnCopyFromDisk();
[[nodiscard]] std::int32_t OnCopyToDisk();
[[nodiscard]] std::int32_t OnCheckCard();

// Closes the open drive (the client went away, or the process ends).
void CloseOpenDrive();

// Points the drive's progress sink at g_Progress, so that drive and format
// work reports to the client.
void ConnectDriveProgress();
