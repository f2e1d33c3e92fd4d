#include "cardprep/format_inputs.h"

#include "cardprep/card.h"
#include "core/host_input.h"
#include "disk/physical_drive.h"

namespace cardprep {

namespace {

[[nodiscard]] bool CheckTemporaryImage(Card& card, const std::string& path, TemporaryImage* image) {
  image->path = path;
  image->ours.reset();
  if (!image->claim.Take(path)) {
    card.Progress().Log("PHY:Ext4 image %s refused: the format of another card builds its ext4 image there\n",
                        path.c_str());
    return Fail(card, ERR_EXT4_CREATE);
  }
  platform::FileIdentity identity;
  const platform::HostFileKind kind = platform::ExamineHostPath(path, &identity);
  if (kind == platform::HostFileKind::NotOpened) return true;
  if (kind == platform::HostFileKind::Regular) {
    // Peers reuse one temporary name: a file left there is replaced.
    image->ours = identity;
    return true;
  }
  card.Progress().Log("PHY:Ext4 image %s refused: %s\n", path.c_str(),
                           RefusalReason(kind, HostUse::TemporaryImage).c_str());
  return Fail(card, ERR_EXT4_CREATE);
}

// `what` names the image in the log line; an empty one fails with
// `emptyCode`, the code it fails with today further on.
[[nodiscard]] bool CheckImage(Card& card, const std::string& path, const char* what, ErrorCode emptyCode) {
  const HostInput file(path, HostUse::Image, platform::FileAccess::ReadExisting);
  if (!file.IsOpen()) {
    if (file.Refusal().empty()) return true;
    card.Progress().Log("PHY:%s image %s refused: %s\n", what, path.c_str(), file.Refusal().c_str());
    return Fail(card, ERR_IMAGE_MISSING);
  }
  std::uint64_t size = 0;
  if (platform::GetSize(file.get(), &size) && size == 0) {
    card.Progress().Log("PHY:%s image %s refused: it is empty\n", what, path.c_str());
    return Fail(card, emptyCode);
  }
  return true;
}

[[nodiscard]] bool CheckCopyList(Card& card, const std::string& path) {
  if (path.empty()) return true;
  const HostInput list(path, HostUse::CopyList, platform::FileAccess::ReadExisting);
  if (list.IsOpen() || list.Refusal().empty()) return true;
  card.Progress().Log("PHY:Copy list %s refused: %s\n", path.c_str(), list.Refusal().c_str());
  return Fail(card, ERR_EXT4_CREATE);
}

}  // namespace

bool CheckFormatInputs(Card& card, const FormatRequest& request, TemporaryImage* image) {
  if (!CheckTemporaryImage(card, request.ext4ImagePath, image)) return false;
  if (!CheckImage(card, request.bootImagePath, "Boot", ERR_IMAGE_READ)) return false;
  if (HasImage(request.rootFsImagePath) && !CheckImage(card, request.rootFsImagePath, "RootFS", ERR_IMAGE_MISSING)) {
    return false;
  }
  if (HasImage(request.extraImagePath) && !CheckImage(card, request.extraImagePath, "ExtraPartitionFS", ERR_IMAGE_MISSING)) {
    return false;
  }
  return CheckCopyList(card, request.copyListPath);
}

}  // namespace cardprep
