// The ext4 commands of the service: CopyToDisk, CopyFromDisk, ListFiles and
// ListFilesAndDirs, each on partition 6 of the open card.
#include "core/host_input.h"
#include "disk/physical_drive.h"
#include "ext4part/ext3_partition.h"
#include "protocol/card_partition.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/listing_kinds.h"
#include "service/handlers.h"
#include "service/session.h"
#include "service/request.h"

namespace {

constexpr std::int32_t kDataPartition = PartitionNumber(CardPartition::Data);

[[nodiscard]] std::int32_t Reply() { return static_cast<std::int32_t>(kHeaderSize); }

const char* PathOfRequest(Session& session) {
  return RequestPath(session.Frame());
}

// The reason a card command cannot start on the open drive.
void LogNoDataPartition(Session& session, const char* command) {
  session.m_Progress.Log("EXT:%s failed: %s\n", command,
                 session.m_Drive.IsOpen() ? "the open drive has no partition 6" : "no drive is open (OpenDrive first)");
}

}  // namespace

std::int32_t OnCopyToDisk(Session& session) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    LogNoDataPartition(session, "CopyToDisk");
    session.m_Progress.Log("CPY:CopyToDisk error\r\n");
    return session.FailRequest(ERR_NO_DRIVE);
  }
  partition.m_pProgress = &session.m_Progress;
  // Bit 23 asks to read the files back; the other argument bits stay unused.
  const bool verify = (le::Get32(session.Buffer(), 8) & kVerifyFlag) != 0;
  std::vector<CopiedFile> copied;
  const char* listPath = PathOfRequest(session);
  if (listPath == nullptr) session.m_Progress.Log("EXT:CopyToDisk failed: the request holds no NUL-terminated path\n");
  if (listPath == nullptr || !partition.CopyToDisk(listPath, verify ? &copied : nullptr)) {
    session.m_Progress.Log("CPY:CopyToDisk error\r\n");
    return session.FailRequest(ERR_COPY);
  }
  if (verify && !partition.VerifyCopiedFiles(copied)) {
    session.m_Progress.Log("CPY:CopyToDisk error\r\n");
    return session.FailRequest(ERR_WRITE);
  }
  return Reply();
}

std::int32_t OnCopyFromDisk(Session& session) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    LogNoDataPartition(session, "CopyFromDisk");
    session.m_Progress.Log("CPY:CopyFromDisk error\r\n");
    return session.FailRequest(ERR_NO_DRIVE);
  }
  partition.m_pProgress = &session.m_Progress;
  const char* listPath = PathOfRequest(session);
  if (listPath == nullptr) session.m_Progress.Log("EXT:CopyFromDisk failed: the request holds no NUL-terminated path\n");
  if (listPath == nullptr || !partition.CopyFromDisk(listPath)) {
    session.m_Progress.Log("CPY:CopyFromDisk error\r\n");
    return session.FailRequest(ERR_COPY);
  }
  return Reply();
}

// A listing reports nothing to the client but failures and a file system that
// needs a full check: the partition keeps its idle sink.
std::int32_t OnListFiles(Session& session, int withDirs) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    LogNoDataPartition(session, "ListFiles");
    return session.FailRequest(ERR_NO_DRIVE);
  }
  // A client that can read kinds asks for them; older ones never set the bit.
  const bool withKinds = (le::Get32(session.Buffer(), 8) & kListKindsFlag) != 0;
  const char* listingPath = PathOfRequest(session);
  if (listingPath == nullptr) {
    session.m_Progress.Log("EXT:ListFiles failed: the request holds no NUL-terminated path\n");
    return session.FailRequest(ERR_LIST);
  }
  if (!partition.Mount(MountPurpose::Read)) {
    session.m_Progress.Log("EXT:ListFiles failed: partition 6 holds no file system the service can read\n");
    return session.FailRequest(ERR_LIST);
  }
  // The one line a listing reports: the file system needs a full check.
  if (!partition.m_sCheckDue.empty()) session.m_Progress.Log("EXT:%s\n", partition.m_sCheckDue.c_str());

  // The client reads the file once we answer: a listing file that could not
  // be made, or that misses lines, must not be answered as a success.
  bool listingFailed = false;
  HostInput file(listingPath, HostUse::Listing, platform::FileAccess::CreateAlways);
  if (file.IsOpen()) {
    // A directory that cannot be opened, or nesting too deep, ends the walk
    // early; the reply does not say so.
    static_cast<void>(partition.ListTree(file.get(), "/", withDirs != 0, &listingFailed, withKinds));
    file.Close();
    if (listingFailed) {
      session.m_Progress.Log(
          "EXT:ListFiles failed: the listing %s misses lines (a folder unreadable or too deep, or the "
          "file could not be written)\n",
          listingPath);
    }
  } else if (!file.Refusal().empty()) {
    session.m_Progress.Log("EXT:ListFiles failed: the listing %s is refused: %s\n", listingPath, file.Refusal().c_str());
    listingFailed = true;
  } else {
    session.m_Progress.Log("EXT:ListFiles failed: the listing file %s cannot be created: %s\n", listingPath,
                   platform::ErrorText(platform::LastError()).c_str());
    listingFailed = true;
  }

  const bool unmounted = partition.Unmount();
  if (!unmounted) session.m_Progress.Log("EXT:ListFiles failed: partition 6 could not be unmounted cleanly\n");
  if (!unmounted || listingFailed) return session.FailRequest(ERR_LIST);
  if (!withKinds) return Reply();
  session.Buffer()[kHeaderSize] = kListKindsAnswer;
  return Reply() + 1;
}
