// A physical drive opened by one session: a raw read-write handle, the layout read when
// it was opened, and the sink that drive and format work report to.
#pragma once

#include <cstdint>

#include "core/progress.h"
#include "core/result.h"
#include "disk/partition.h"
#include "platform/platform.h"
#include "protocol/drive_info.h"

class CPhysicalDrive {
 public:
  CPhysicalDrive() = default;
  ~CPhysicalDrive();
  CPhysicalDrive(const CPhysicalDrive&) = delete;
  CPhysicalDrive& operator=(const CPhysicalDrive&) = delete;

  // Opens drive `drive` for raw I/O, exclusively, and reads its layout into
  // m_Info.  A drive that is already open under that number is kept as it
  // is.  The open line is logged as the drive is tried.  A drive that
  // another service or tool holds, from which a file system is mounted, or
  // that is a fixed disk, is refused (ERR_OPEN_DRIVE) with a line saying so;
  // a drive whose layout cannot be read is closed again.
  [[nodiscard]] Status Open(std::int32_t drive);
  // An open of `drive` refused because another holder has it: the open line
  // is logged, and the failure says where the drive is mounted, or that it
  // is in use.  Also for a refusal that is not Open's own (another
  // session's card).
  [[nodiscard]] Failure RefusedInUse(std::int32_t drive);
  // Closes the handle (after a Flush); m_Info is kept.
  void Close();
  // Makes every write to the drive so far durable.  False when the drive is
  // not open or the flush fails.
  [[nodiscard]] bool Flush();
  bool IsOpen() const { return platform::IsValid(m_hDrive); }

  platform::Handle m_hDrive = platform::kInvalidHandle;
  DriveInfo m_Info{};
  CProgress m_IdleProgress;
  CProgress* m_pProgress = &m_IdleProgress;
  std::int32_t m_nDrive = -1;
  // Everything that reached the drive, over every open (benchmarks read it).
  DeviceIoCounts m_IoCounts;

 private:
  void LogOpening(std::int32_t drive);
  [[nodiscard]] static Failure FixedDisk(std::int32_t drive);
};
