#include "core/host_input.h"

namespace {

const char* KindName(platform::HostFileKind kind) {
  switch (kind) {
    case platform::HostFileKind::NotOpened:
    case platform::HostFileKind::Regular: return "";
    case platform::HostFileKind::Directory: return "a folder";
    case platform::HostFileKind::BlockDevice: return "a block device";
    case platform::HostFileKind::CharDevice: return "a character device";
    case platform::HostFileKind::Fifo: return "a FIFO";
    case platform::HostFileKind::Socket: return "a socket";
    case platform::HostFileKind::SymbolicLink: return "a symbolic link";
    case platform::HostFileKind::Other: return "no file";
  }
  return "no file";
}

}  // namespace

std::string KindText(platform::HostFileKind kind) { return KindName(kind); }

platform::HostFileRule RuleFor(HostUse use) {
  switch (use) {
    case HostUse::CopyTarget:
    case HostUse::Listing: return platform::HostFileRule::RegularOrCharDevice;
    case HostUse::TemporaryImage: return platform::HostFileRule::RegularNotALink;
    case HostUse::CopyList:
    case HostUse::CopySource:
    case HostUse::Image: return platform::HostFileRule::RegularOnly;
  }
  return platform::HostFileRule::RegularOnly;
}

std::string RefusalReason(platform::HostFileKind kind, HostUse use) {
  if (kind == platform::HostFileKind::NotOpened || kind == platform::HostFileKind::Regular) return "";
  if (kind == platform::HostFileKind::CharDevice && RuleFor(use) == platform::HostFileRule::RegularOrCharDevice) {
    return "";
  }
  std::string reason = "it is ";
  reason += KindName(kind);
  reason += RuleFor(use) == platform::HostFileRule::RegularOrCharDevice ? ", not a regular file or a character device"
                                                                        : ", not a regular file";
  return reason;
}

std::string OpenFailurePhrase(const Failure& failure) {
  if (!failure.reason.empty()) return "is refused: " + failure.reason;
  return "cannot be opened: " + platform::ErrorText(platform::LastError());
}

bool HostInput::ReadExactly(std::uint8_t* into, std::uint64_t size) const {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const auto piece = static_cast<std::uint32_t>(left > 0x40000000u ? 0x40000000u : left);
    std::uint32_t got = 0;
    if (!platform::Read(m_handle, into + done, piece, &got) || got == 0) return false;
    done += got;
  }
  return true;
}

Status HostInput::Open(const std::string& path, HostUse use, platform::FileAccess access) {
  Close();
  m_identity = {};
  platform::HostFileKind kind = platform::HostFileKind::NotOpened;
  m_handle = platform::OpenClientFile(path, access, RuleFor(use), &kind, &m_identity);
  if (IsOpen()) return Ok();
  return Failure{ERR_IMAGE_MISSING, RefusalReason(kind, use)};
}

platform::Handle HostInput::Release() {
  const platform::Handle handle = m_handle;
  m_handle = platform::kInvalidHandle;
  return handle;
}

void HostInput::Close() {
  if (IsOpen()) platform::Close(m_handle);
  m_handle = platform::kInvalidHandle;
}
