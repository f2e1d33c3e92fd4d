// The ext4 commands of the service: CopyToDisk, CopyFromDisk, ListFiles and
// ListFilesAndDirs, each on partition 6 of the open card.
#include "core/host_input.h"
#include "disk/physical_drive.h"
#include "ext4part/ext3_partition.h"
#include "ext4part/ext4_commands.h"
#include "protocol/card_partition.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/listing_kinds.h"
#include "service/handlers.h"
#include "service/session.h"
#include "service/request.h"

namespace {

constexpr std::int32_t kDataPartition = PartitionNumber(CardPartition::Data);

constexpr std::int32_t kEmptyReply = static_cast<std::int32_t>(kHeaderSize);

const char* PathOfRequest(Session& session) {
  return RequestPath(session.Frame());
}

// The reason a card command cannot start on the open drive.
Failure NoDataPartition(Session& session, const char* command) {
  return Fail(ERR_NO_DRIVE, "EXT:%s failed: %s\n", command,
              session.m_Drive.IsOpen() ? "the open drive has no partition 6" : "no drive is open (OpenDrive first)");
}

}  // namespace

Reply OnCopyToDisk(Session& session) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    return NoDataPartition(session, "CopyToDisk");
  }
  partition.m_pProgress = &session.m_Progress;
  // Bit 23 asks to read the files back; the other argument bits stay unused.
  const bool verify = (le::Get32(session.Buffer(), 8) & kVerifyFlag) != 0;
  std::vector<CopiedFile> copied;
  const char* listPath = PathOfRequest(session);
  if (listPath == nullptr) return Fail(ERR_COPY, "EXT:CopyToDisk failed: the request holds no NUL-terminated path\n");
  Ext4Commands commands(partition);
  TRY(commands.CopyToDisk(listPath, verify ? &copied : nullptr));
  if (verify) TRY(commands.VerifyCopiedFiles(copied));
  return kEmptyReply;
}

Reply OnCopyFromDisk(Session& session) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    return NoDataPartition(session, "CopyFromDisk");
  }
  partition.m_pProgress = &session.m_Progress;
  const char* listPath = PathOfRequest(session);
  if (listPath == nullptr) return Fail(ERR_COPY, "EXT:CopyFromDisk failed: the request holds no NUL-terminated path\n");
  TRY(Ext4Commands(partition).CopyFromDisk(listPath));
  return kEmptyReply;
}

namespace {

// Writes the listing of the mounted partition to the host file the client
// named.  The client reads the file once we answer: a listing file that could
// not be made, or that misses lines, must not be answered as a success.
Status WriteListing(CExt3Partition& partition, const char* listingPath, bool withDirs, bool withKinds) {
  HostInput file;
  if (const Status opened = file.Open(listingPath, HostUse::Listing, platform::FileAccess::CreateAlways); !opened) {
    const std::string& refusal = opened.failure().reason;
    if (!refusal.empty()) {
      return Fail(ERR_LIST, "EXT:ListFiles failed: the listing %s is refused: %s\n", listingPath, refusal.c_str());
    }
    return Fail(ERR_LIST, "EXT:ListFiles failed: the listing file %s cannot be created: %s\n", listingPath,
                platform::ErrorText(platform::LastError()).c_str());
  }
  bool linesMissing = false;
  // A directory that cannot be opened, or nesting too deep, ends the walk
  // early; the reply does not say so.
  static_cast<void>(Ext4Commands(partition).ListTree(file.get(), "/", withDirs, &linesMissing, withKinds));
  file.Close();
  if (linesMissing) {
    return Fail(ERR_LIST,
                "EXT:ListFiles failed: the listing %s misses lines (a folder unreadable or too deep, or the "
                "file could not be written)\n",
                listingPath);
  }
  return Ok();
}

}  // namespace

// A listing reports nothing to the client but failures and a file system that
// needs a full check: the partition keeps its idle sink.
Reply OnListFiles(Session& session, int withDirs) {
  CExt3Partition partition;
  if (!partition.SelectPartition(session.m_Drive, kDataPartition, kLayoutRange, 0)) {
    return NoDataPartition(session, "ListFiles");
  }
  // A client that can read kinds asks for them; older ones never set the bit.
  const bool withKinds = (le::Get32(session.Buffer(), 8) & kListKindsFlag) != 0;
  const char* listingPath = PathOfRequest(session);
  if (listingPath == nullptr) return Fail(ERR_LIST, "EXT:ListFiles failed: the request holds no NUL-terminated path\n");
  // The kit's lines of a failed mount stay with the idle sink.
  if (!partition.Mount(MountPurpose::Read).ok()) {
    return Fail(ERR_LIST, "EXT:ListFiles failed: partition 6 holds no file system the service can read\n");
  }
  // The one line a listing reports: the file system needs a full check.
  if (!partition.m_sCheckDue.empty()) session.m_Progress.Log("EXT:%s\n", partition.m_sCheckDue.c_str());

  Status listed = WriteListing(partition, listingPath, withDirs != 0, withKinds);
  if (!partition.Unmount().ok()) {
    // What went wrong with the listing, if anything, came first.
    TellReason(session.m_Progress, listed);
    return Fail(ERR_LIST, "EXT:ListFiles failed: partition 6 could not be unmounted cleanly\n");
  }
  TRY(listed);
  if (!withKinds) return kEmptyReply;
  session.Buffer()[kHeaderSize] = kListKindsAnswer;
  return kEmptyReply + 1;
}
