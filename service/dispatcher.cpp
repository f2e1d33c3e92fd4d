#include "service/dispatcher.h"

#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/request.h"
#include "service/session.h"

std::int32_t DispatchRequest(Session& session) {
  switch (KindOfCommand(le::Get32(session.Buffer(), 8))) {
    case RequestKind::ListDrives: return OnListDrives(session);
    case RequestKind::OpenDrive: return OnOpenDrive(session);
    case RequestKind::FormatCard: return OnFormatCard(session);
    case RequestKind::ListFiles: return OnListFiles(session, 0);
    case RequestKind::ListFilesAndDirs: return OnListFiles(session, 1);
    case RequestKind::CopyFromDisk: return OnCopyFromDisk(session);
    case RequestKind::CopyToDisk: return OnCopyToDisk(session);
    case RequestKind::CheckCard: return OnCheckCard(session);
    case RequestKind::EndService: return -1;
  }
  return -1;
}
