// Which card each session has taken.  A session keeps its drive from
// OpenDrive on until it opens another one or ends, also while a format lets
// go of the handle for the partitioning tool or after a quick format has
// closed it: no other session may take the card in such a gap and write it
// under the first one's feet.  The claims of all sessions are one set behind
// one lock.
#pragma once

#include <cstdint>

class DriveClaim {
 public:
  DriveClaim() = default;
  ~DriveClaim() { Release(); }
  DriveClaim(const DriveClaim&) = delete;
  DriveClaim& operator=(const DriveClaim&) = delete;

  // Takes drive `drive` for this session (letting go of the one held
  // before); false, holding nothing, when another session holds it.
  [[nodiscard]] bool Take(std::int32_t drive);
  void Release();

 private:
  std::int32_t m_drive = -1;
};
