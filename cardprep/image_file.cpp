#include "cardprep/image_file.h"

#include <algorithm>

#include "core/io_buffer.h"
#include "core/host_input.h"
#include "protocol/format_steps.h"

namespace {

// The positions of the image file's steps, counted from the first.
constexpr std::int32_t kLastPosition = kImageFileSteps * 1000;

void ReportZeroFill(CProgress* progress, std::uint64_t written, std::uint64_t length) {
  if (progress != nullptr && (written & 0x7FFF) == 0 && length != 0) {
    progress->SetPos(static_cast<std::int32_t>(static_cast<std::int64_t>(written) * kLastPosition /
                                               static_cast<std::int64_t>(length)));
  }
}

}  // namespace

Status CreateImageFile(CPartition& partition, const std::string& path, std::uint64_t length,
                     std::optional<platform::FileIdentity>* opened) {
  partition.m_pDrive = nullptr;
  // Filled and deleted afterwards: only a regular file, and never the
  // target of a link, may take the image.
  HostInput input;
  Status taken = input.Open(path, HostUse::TemporaryImage, platform::FileAccess::ReadWriteExisting);
  // Nothing there yet (or nothing the system opens for writing): made anew.
  if (!taken && taken.failure().reason.empty()) {
    taken = input.Open(path, HostUse::TemporaryImage, platform::FileAccess::CreateAlways);
  }
  if (!taken) {
    // The caller's line says it cannot be created.
    if (taken.failure().reason.empty()) return Failure{ERR_EXT4_CREATE, ""};
    return Fail(ERR_EXT4_CREATE, "PHY:Ext4 image %s refused: %s\n", path.c_str(), taken.failure().reason.c_str());
  }
  *opened = input.Identity();
  platform::Handle file = input.Release();

  const auto fail = [&] {
    platform::Close(file);
    return Fail(ERR_EXT4_CREATE, "PAR:write error\n");
  };

  // Bytes the file already holds are overwritten with zeros; the part past
  // its old end is added as a hole, which reads as zeros without writing
  // them (the image is mostly empty and deleted after the format).
  std::uint64_t existing = 0;
  if (!platform::GetSize(file, &existing)) return fail();
  const std::uint64_t toWrite = std::min(existing, length);
  if (toWrite > 0) {
    IoBuffer zeros(kChunkBytes);
    if (!zeros || !platform::Seek(file, 0)) return fail();
    std::uint64_t written = 0;
    while (written < toWrite) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(toWrite - written, kChunkBytes));
      std::uint32_t done = 0;
      if (!platform::Write(file, zeros.data(), piece, &done) || done != piece) return fail();
      written += piece;
      ReportZeroFill(partition.m_pProgress, written, length);
    }
  }
  if (length > existing && !platform::SetFileLength(file, length)) return fail();
  if (toWrite < length && partition.m_pProgress != nullptr) partition.m_pProgress->SetPos(kLastPosition);

  if (!partition.AttachHostFile(file, length, true)) return Fail(ERR_EXT4_CREATE, "PHY:No memory for the ext4 image's chunk map\n");
  return Ok();
}
