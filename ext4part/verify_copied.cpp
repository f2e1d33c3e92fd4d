// Reading back what CopyToDisk wrote: each copied file through the kit,
// compared with its host file, after the copy's unmount has flushed it all.
#include <algorithm>
#include <cstring>
#include <set>

#include "core/host_input.h"
#include "ext4part/copy_buffer.h"
#include "ext4part/ext4_commands.h"

namespace {

// Fills `into` from the host file up to `size` bytes; fewer only at its end.
[[nodiscard]] bool ReadHost(platform::Handle h, std::uint8_t* into, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  while (*got < size) {
    std::uint32_t piece = 0;
    if (!platform::Read(h, into + *got, size - *got, &piece)) return false;
    if (piece == 0) break;
    *got += piece;
  }
  return true;
}

[[nodiscard]] bool ReadExt4(ext4_file* file, std::uint8_t* into, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  while (*got < size) {
    std::size_t piece = 0;
    if (ext4_fread(file, into + *got, size - *got, &piece) != EXT4_ERR_OK) return false;
    if (piece == 0) break;
    *got += static_cast<std::uint32_t>(piece);
  }
  return true;
}

}  // namespace

Status Ext4Commands::VerifyCopiedFiles(const std::vector<CopiedFile>& copied) {
  // A target copied twice holds its last source.
  std::vector<const CopiedFile*> files;
  std::set<std::string> seen;
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    if (seen.insert(it->target).second) files.push_back(&*it);
  }
  std::reverse(files.begin(), files.end());

  IoBuffer host(kCopyChunkSize), card(kCopyChunkSize);
  if (!host || !card) return Fail(ERR_WRITE, "EXT:Verify failed: no memory to read the files back\n");
  if (Status mounted = m_partition.Mount(MountPurpose::Read); !mounted) {
    // The kit's lines come first, then what they mean for the read-back.
    TellReason(Sink(), mounted);
    return Fail(ERR_WRITE, "EXT:Verify failed: partition 6 cannot be mounted again to read the files back\n");
  }
  bool same = true;
  for (const CopiedFile* file : files) {
    const char* source = file->source.c_str();
    const char* target = file->target.c_str();
    HostInput in;
    ext4_file out{};
    if (!in.Open(source, HostUse::CopySource, platform::FileAccess::ReadExisting)) {
      Sink().Log("EXT:Verify failed: %s cannot be read again to compare %s\n", source, target);
      same = false;
      break;
    }
    if (ext4_fopen(&out, target, "rb") != EXT4_ERR_OK) {
      Sink().Log("EXT:Verify failed: %s cannot be opened on the card\n", target);
      same = false;
      break;
    }
    std::uint64_t offset = 0;
    for (;;) {
      std::uint32_t hostGot = 0, cardGot = 0;
      if (!ReadHost(in.get(), host.data(), kCopyChunkSize, &hostGot)) {
        Sink().Log("EXT:Verify failed: %s cannot be read again to compare %s\n", source, target);
        same = false;
        break;
      }
      if (!ReadExt4(&out, card.data(), kCopyChunkSize, &cardGot)) {
        Sink().Log("EXT:Verify failed: %s cannot be read back from the card at byte %llu\n", target,
                   static_cast<unsigned long long>(offset));
        same = false;
        break;
      }
      const std::uint32_t common = std::min(hostGot, cardGot);
      const auto mismatch = std::mismatch(host.data(), host.data() + common, card.data());
      if (mismatch.first != host.data() + common || hostGot != cardGot) {
        Sink().Log("EXT:Verify failed: %s on the card differs from %s from byte %llu on\n", target, source,
                   static_cast<unsigned long long>(offset + static_cast<std::uint64_t>(mismatch.first - host.data())));
        same = false;
        break;
      }
      if (hostGot == 0) break;
      offset += hostGot;
    }
    ext4_fclose(&out);
    if (!same) break;
  }
  // The line naming the file was logged before the unmount, which may log.
  Status unmounted = m_partition.Unmount();
  if (!unmounted) return unmounted.TakeFailure().WithCode(ERR_WRITE);
  if (!same) return Failure{ERR_WRITE, ""};
  return Ok();
}
