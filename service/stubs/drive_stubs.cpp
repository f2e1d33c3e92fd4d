#include "service/frame.h"
#include "service/handlers.h"
#include "service/state.h"

std::int32_t OnListDrives() { return static_cast<std::int32_t>(kHeaderSize); }

std::int32_t OnOpenDrive() {
  le::Put32(g_IoBuffer, 8, FailedCommand(le::Get32(g_IoBuffer, 8), ERR_OPEN_DRIVE));
  return static_cast<std::int32_t>(kHeaderSize);
}

void CloseOpenDrive() {}

void ConnectDriveProgress() {}
