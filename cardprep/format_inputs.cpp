#include "cardprep/format_inputs.h"

#include "cardprep/card.h"
#include "core/host_input.h"
#include "disk/physical_drive.h"

namespace cardprep {

namespace {

[[nodiscard]] Status CheckTemporaryImage(const std::string& path, TemporaryImage* image) {
  image->path = path;
  image->ours.reset();
  if (!image->claim.Take(path)) {
    return Fail(ERR_EXT4_CREATE, "PHY:Ext4 image %s refused: the format of another card builds its ext4 image there\n",
                path.c_str());
  }
  platform::FileIdentity identity;
  const platform::HostFileKind kind = platform::ExamineHostPath(path, &identity);
  if (kind == platform::HostFileKind::NotOpened) return Ok();
  if (kind == platform::HostFileKind::Regular) {
    // Peers reuse one temporary name: a file left there is replaced.
    image->ours = identity;
    return Ok();
  }
  return Fail(ERR_EXT4_CREATE, "PHY:Ext4 image %s refused: %s\n", path.c_str(),
              RefusalReason(kind, HostUse::TemporaryImage).c_str());
}

// `what` names the image in the log line; an empty one fails with
// `emptyCode`, the code it fails with today further on.
[[nodiscard]] Status CheckImage(const std::string& path, const char* what, ErrorCode emptyCode) {
  HostInput file;
  if (Status opened = file.Open(path, HostUse::Image, platform::FileAccess::ReadExisting); !opened) {
    // A file that is not there is the measuring stage's to report.
    if (opened.failure().reason.empty()) return Ok();
    return Fail(ERR_IMAGE_MISSING, "PHY:%s image %s refused: %s\n", what, path.c_str(),
                opened.failure().reason.c_str());
  }
  std::uint64_t size = 0;
  if (platform::GetSize(file.get(), &size) && size == 0) {
    return Fail(emptyCode, "PHY:%s image %s refused: it is empty\n", what, path.c_str());
  }
  return Ok();
}

[[nodiscard]] Status CheckCopyList(const std::string& path) {
  if (path.empty()) return Ok();
  HostInput list;
  const Status opened = list.Open(path, HostUse::CopyList, platform::FileAccess::ReadExisting);
  if (opened || opened.failure().reason.empty()) return Ok();
  return Fail(ERR_EXT4_CREATE, "PHY:Copy list %s refused: %s\n", path.c_str(), opened.failure().reason.c_str());
}

}  // namespace

Status CheckFormatInputs(const FormatRequest& request, TemporaryImage* image) {
  TRY(CheckTemporaryImage(request.ext4ImagePath, image));
  TRY(CheckImage(request.bootImagePath, "Boot", ERR_IMAGE_READ));
  if (HasImage(request.rootFsImagePath)) TRY(CheckImage(request.rootFsImagePath, "RootFS", ERR_IMAGE_MISSING));
  if (HasImage(request.extraImagePath)) TRY(CheckImage(request.extraImagePath, "ExtraPartitionFS", ERR_IMAGE_MISSING));
  return CheckCopyList(request.copyListPath);
}

}  // namespace cardprep
