#include "service/drive_claim.h"

#include <mutex>
#include <set>

namespace {

std::mutex g_ClaimsLock;
std::set<std::int32_t> g_ClaimedDrives;  // guarded by g_ClaimsLock

}  // namespace

bool DriveClaim::Take(std::int32_t drive) {
  const std::lock_guard<std::mutex> hold(g_ClaimsLock);
  if (m_drive == drive) return true;
  if (m_drive >= 0) g_ClaimedDrives.erase(m_drive);
  m_drive = -1;
  if (!g_ClaimedDrives.insert(drive).second) return false;
  m_drive = drive;
  return true;
}

void DriveClaim::Release() {
  const std::lock_guard<std::mutex> hold(g_ClaimsLock);
  if (m_drive >= 0) g_ClaimedDrives.erase(m_drive);
  m_drive = -1;
}
