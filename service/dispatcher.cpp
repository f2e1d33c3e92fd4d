#include "service/dispatcher.h"

#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/request.h"
#include "service/session.h"

namespace {

// The copies close a failure's log with a bare line of their own, which
// clients take for the end of the reason.
constexpr const char* kCopyToDiskClosing = "CPY:CopyToDisk error\r\n";
constexpr const char* kCopyFromDiskClosing = "CPY:CopyFromDisk error\r\n";

}  // namespace

std::int32_t DispatchRequest(Session& session) {
  switch (KindOfCommand(le::Get32(session.Buffer(), 8))) {
    case RequestKind::ListDrives: return session.Answer(OnListDrives(session));
    case RequestKind::OpenDrive: return session.Answer(OnOpenDrive(session));
    case RequestKind::FormatCard: return session.Answer(OnFormatCard(session));
    case RequestKind::ListFiles: return session.Answer(OnListFiles(session, 0));
    case RequestKind::ListFilesAndDirs: return session.Answer(OnListFiles(session, 1));
    case RequestKind::CopyFromDisk: return session.Answer(OnCopyFromDisk(session), kCopyFromDiskClosing);
    case RequestKind::CopyToDisk: return session.Answer(OnCopyToDisk(session), kCopyToDiskClosing);
    case RequestKind::CheckCard: return session.Answer(OnCheckCard(session));
    case RequestKind::EndService: return -1;
  }
  return -1;
}
