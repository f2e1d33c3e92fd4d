// ListDrives and OpenDrive, and the open drive's part in the server loop.
#include <span>
#include <string>

#include "disk/letter_cache.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "protocol/drive_device_line.h"
#include "protocol/drive_info.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/service_sessions.h"
#include "service/handlers.h"
#include "service/session.h"

namespace {

constexpr std::int32_t kMaxDrives = 64;
// Peers rely on replies of at most 1024 payload bytes, so a reply holds four
// records; drives past the fourth accepted one are left out.
constexpr std::size_t kMaxRecords = kPayloadCapacity / kDriveInfoSize;

}  // namespace

Reply OnListDrives(Session& session) {
  ClearLetterCache();
  std::size_t records = 0;
  for (std::int32_t n = 0; n < kMaxDrives && records < kMaxRecords; ++n) {
    // Built apart and copied in only when accepted, so that a rejected
    // drive's cleared record never lands in (or past) the payload area.
    DriveInfo info;
    if (QueryDriveInfo(n, &info) != 1) continue;
    // The record has no room for it; the client pairs the line with the record.
    if (const std::string device = platform::DriveDevicePath(n); !device.empty()) {
      session.m_Progress.Log("%s", DriveDeviceLine(static_cast<std::uint32_t>(n), device).c_str());
    }
    EncodeDriveInfo(info, std::span<std::uint8_t, kDriveInfoSize>(
                              session.Buffer() + kHeaderSize + records * kDriveInfoSize, kDriveInfoSize));
    ++records;
  }
  const std::uint32_t command = le::Get32(session.Buffer(), 8);
  if ((command & kSessionCountFlag) != 0) {
    le::Put32(session.Buffer(), 8,
              (command & kCodeMask) | kSessionCountFlag | (session.m_nSessionLimit & kSessionCountMask));
  }
  return static_cast<std::int32_t>(kHeaderSize + records * kDriveInfoSize);
}

Reply OnOpenDrive(Session& session) {
  const std::uint32_t command = le::Get32(session.Buffer(), 8);
  const auto drive = static_cast<std::int32_t>(command & kArgumentMask);
  // Closed first even when it is the drive asked for: the layout is read afresh.
  session.m_Drive.Close();
  if (!session.m_DriveClaim.Take(drive)) {
    // Another session of this service has the card, perhaps closed for a
    // moment while it partitions it: refused as any holder's card is.
    return session.m_Drive.RefusedInUse(drive);
  }
  if (Status opened = session.m_Drive.Open(drive); !opened) {
    session.m_DriveClaim.Release();
    return opened.TakeFailure();
  }
  return static_cast<std::int32_t>(kHeaderSize);
}
