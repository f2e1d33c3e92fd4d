// Physical drives on Linux: filled in by the drive table.  Until then no drive
// can be opened.
#include "platform/platform.h"

#include <cerrno>

namespace platform {

Handle OpenDriveForQuery(int /*drive*/) {
  errno = ENODEV;
  return kInvalidHandle;
}

Handle OpenDriveForIo(int /*drive*/) {
  errno = ENODEV;
  return kInvalidHandle;
}

bool QueryRemovableMedia(Handle /*drive*/) { return false; }

bool QueryWholeDrivePartition(Handle /*drive*/, WholeDrivePartition* /*info*/) { return false; }

namespace {
class NoVolumes final : public VolumeSource {
 public:
  std::vector<char> LogicalDriveLetters() override { return {}; }
  bool FirstExtent(char, std::uint32_t*, std::uint64_t*) override { return false; }
  void ReadLabel(char, char*) override {}
};
}  // namespace

VolumeSource& SystemVolumes() {
  static NoVolumes volumes;
  return volumes;
}

}  // namespace platform
