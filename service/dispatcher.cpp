#include "service/dispatcher.h"

#include "core/pipe_state.h"
#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/request.h"

std::int32_t DispatchRequest() {
  switch (KindOfCommand(le::Get32(g_IoBuffer, 8))) {
    case RequestKind::ListDrives: return OnListDrives();
    case RequestKind::OpenDrive: return OnOpenDrive();
    case RequestKind::FormatCard: return OnFormatCard();
    case RequestKind::ListFiles: return OnListFiles(0);
    case RequestKind::ListFilesAndDirs: return OnListFiles(1);
    case RequestKind::CopyFromDisk: return OnCopyFromDisk();
    case RequestKind::CopyToDisk: return OnCopyToDisk();
    case RequestKind::CheckCard: return OnCheckCard();
    case RequestKind::EndService: return -1;
  }
  return -1;
}
