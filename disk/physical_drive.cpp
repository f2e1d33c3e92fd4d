#include "disk/physical_drive.h"

#include <cstdio>
#include <string>

#include "disk/query_drive_info.h"

CPhysicalDrive::~CPhysicalDrive() { Close(); }

Status CPhysicalDrive::Open(std::int32_t drive) {
  if (IsOpen()) {
    if (m_nDrive == drive) return Ok();
    Close();
  }
  m_hDrive = platform::OpenDriveForIo(drive);
  if (!IsOpen()) {
    const std::uint32_t error = platform::LastError();
    if (platform::IsDriveInUseError(error)) return RefusedInUse(drive);
    LogOpening(drive);
    if (platform::IsFixedDiskError(error)) return FixedDisk(drive);
    return Fail(ERR_OPEN_DRIVE, "PHY:Drive %d cannot be opened (not in the drive table, or no access): %s\n",
                static_cast<int>(drive), platform::ErrorText(error).c_str());
  }
  LogOpening(drive);
  // Where the system only tells once the drive is open: its volumes are
  // not even claimed.
  if (!platform::QueryRemovableMedia(m_hDrive)) {
    platform::Close(m_hDrive);
    m_hDrive = platform::kInvalidHandle;
    return FixedDisk(drive);
  }
  // Nothing is read or written while a file system of the system's is
  // mounted from the card: its cached state and ours would overwrite each
  // other.
  std::string mountPoint;
  if (!platform::ClaimDriveVolumes(m_hDrive, &mountPoint)) {
    platform::Close(m_hDrive);
    m_hDrive = platform::kInvalidHandle;
    return Fail(ERR_OPEN_DRIVE, "PHY:drive %d is mounted on %s: it is not formatted or written while mounted\n",
                static_cast<int>(drive), mountPoint.c_str());
  }
  m_nDrive = drive;
  // A drive that ListDrives would not offer is not kept open for commands.
  if (QueryDriveInfo(drive, &m_Info) == 1) return Ok();
  Close();
  return Fail(ERR_OPEN_DRIVE, "PHY:Drive %d is no removable medium with a readable layout\n", static_cast<int>(drive));
}

void CPhysicalDrive::LogOpening(std::int32_t drive) {
  char path[64];
  std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", drive);
  m_pProgress->Log("PHY:open %s %d\n", path, 0);
}

Failure CPhysicalDrive::FixedDisk(std::int32_t drive) {
  return Fail(ERR_OPEN_DRIVE, "PHY:Drive %d is a fixed disk, not a removable card: it is never opened for writing\n",
              static_cast<int>(drive));
}

Failure CPhysicalDrive::RefusedInUse(std::int32_t drive) {
  LogOpening(drive);
  // The system holds a drive with a mounted file system too: say where.
  std::string mountPoint;
  const platform::Handle query = platform::OpenDriveForQuery(drive);
  if (platform::IsValid(query)) {
    mountPoint = platform::MountedFileSystemOf(query);
    platform::Close(query);
  }
  if (!mountPoint.empty()) {
    return Fail(ERR_OPEN_DRIVE, "PHY:drive %d is mounted on %s: it is not formatted or written while mounted\n",
                static_cast<int>(drive), mountPoint.c_str());
  }
  return Fail(ERR_OPEN_DRIVE, "PHY:drive %d is in use: another service or tool has it open\n", static_cast<int>(drive));
}

bool CPhysicalDrive::Flush() {
  if (!IsOpen()) return false;
  ++m_IoCounts.flushes;
  return platform::Flush(m_hDrive);
}

void CPhysicalDrive::Close() {
  if (!IsOpen()) return;
  // Whoever needs the writes on the card calls Flush and looks; closing goes
  // ahead either way.
  ++m_IoCounts.flushes;
  static_cast<void>(platform::Flush(m_hDrive));
  platform::ReleaseDriveVolumes(m_hDrive);
  platform::Close(m_hDrive);
  m_hDrive = platform::kInvalidHandle;
  m_nDrive = -1;
}
