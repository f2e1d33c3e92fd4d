#include "service/dispatcher.h"

#include "core/pipe_state.h"
#include "protocol/frame.h"
#include "service/handlers.h"

std::int32_t DispatchRequest() {
  const std::uint32_t command = le::Get32(g_IoBuffer, 8);
  switch (command & kCodeMask) {
    case CMD_LIST_DRIVES: return OnListDrives();
    case CMD_OPEN_DRIVE: return OnOpenDrive();
    case CMD_FORMAT_CARD: return OnFormatCard();
    case CMD_LIST_FILES: return OnListFiles(0);
    case CMD_LIST_FILES_AND_DIRS: return OnListFiles(1);
    case CMD_COPY_FROM_DISK: return OnCopyFromDisk();
    case CMD_COPY_TO_DISK: return OnCopyToDisk();
    default: return -1;
  }
}
