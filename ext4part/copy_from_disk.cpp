// CopyFromDisk: copies the files named in a copy list out of the mounted
// file system into host files.
#include <algorithm>
#include <string>
#include <vector>

#include "core/host_input.h"
#include "ext4part/copy_buffer.h"
#include "ext4part/copy_list_reader.h"
#include "ext4part/ext4_commands.h"

namespace {

// Longer targets are no link the kernel would make or follow.
constexpr std::uint64_t kLinkTargetMax = 4096;

// Writes all `size` bytes; false when the host refuses some of them.
[[nodiscard]] bool WriteAll(platform::Handle h, const std::uint8_t* data, std::uint32_t size) {
  while (size > 0) {
    std::uint32_t done = 0;
    if (!platform::Write(h, data, size, &done) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

// Whether `path` lies below one of `links` (host paths of links this copy
// made): writing there would go wherever the card's link points.
[[nodiscard]] bool BelowAMadeLink(const std::string& path, const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    if (path.size() > link.size() && path.compare(0, link.size(), link) == 0 &&
        (path[link.size()] == '/' || path[link.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

enum class LinkCopy { NotALink, Made, ReadFailed, CreateFailed };

// A symbolic link on the card becomes one on the host, with the same target
// (read as bytes, never followed), where the host makes such links.
LinkCopy CopyLinkOut(CProgress* log, const char* source, const char* target) {
  ext4_stat st{};
  if (ext4_stat_path(source, &st) != EXT4_ERR_OK || (st.mode & EXT4_INODE_MODE_TYPE_MASK) != EXT4_INODE_MODE_SOFTLINK) return LinkCopy::NotALink;
  std::string linkTarget(static_cast<std::size_t>(std::min(st.size, kLinkTargetMax + 1)), '\0');
  std::size_t got = 0;
  if (st.size > kLinkTargetMax || ext4_readlink(source, linkTarget.data(), linkTarget.size(), &got) != EXT4_ERR_OK ||
      got != linkTarget.size()) {
    log->Log("EXT:CopyFromDisk read error %s\n", source);
    return LinkCopy::ReadFailed;
  }
  platform::HostFileKind found = platform::HostFileKind::NotOpened;
  switch (platform::MakeSymbolicLink(target, linkTarget, &found)) {
    case platform::LinkResult::Made: return LinkCopy::Made;
    case platform::LinkResult::Unsupported: return LinkCopy::NotALink;
    case platform::LinkResult::Refused:
      log->Log("EXT:Target %s refused: it is %s; a link replaces only a file or a link\n", target,
               KindText(found).c_str());
      break;
    case platform::LinkResult::Failed:
      log->Log("EXT:Target %s: the link cannot be made: %s\n", target,
               platform::ErrorText(platform::LastError()).c_str());
      break;
  }
  log->Log("EXT:CopyFromDisk create error %s\n", target);
  return LinkCopy::CreateFailed;
}

}  // namespace

Status Ext4Commands::CopyFromDisk(const char* listPath) {
  Sink().Log("EXT:CopyFromDisk %s\n", listPath);

  CopyListReader list(&Sink());
  if (!list.Open(listPath)) return Fail(ERR_COPY, "EXT:Copy list %s cannot be opened\n", listPath);
  IoBuffer buffer(kCopyChunkSize);
  if (!buffer) return Fail(ERR_COPY, "EXT:CopyFromDisk failed: no memory for a copy buffer\n");
  TRY(m_partition.MountForCommand("CopyFromDisk", MountPurpose::Read));

  // A file cut short by a failed ext4 read or host write: the record is
  // finished and counted, the run ends and the copy reports failure.
  bool copyFailed = false;
  std::string lastTarget;
  std::vector<std::string> madeLinks;
  CopyListRecord record;
  while (list.Next(&record)) {
    const char* source = record.Source.data();
    const char* target = record.Target.data();
    lastTarget = target;

    if (BelowAMadeLink(target, madeLinks)) {
      Sink().Log("EXT:Target %s refused: a folder on its path is a link this copy made\n", target);
      Sink().Log("EXT:CopyFromDisk create error %s\n", target);
      break;
    }
    const LinkCopy link = CopyLinkOut(&Sink(), source, target);
    if (link == LinkCopy::CreateFailed) break;
    if (link == LinkCopy::ReadFailed) copyFailed = true;
    if (link != LinkCopy::NotALink) {
      if (link == LinkCopy::Made) madeLinks.emplace_back(target);
      Sink().Log("EXT:CopyFromDisk %s to %s done\n", source, target);
      list.CountDone();
      if (copyFailed) break;
      continue;
    }

    HostInput out;
    if (const Status opened = out.Open(target, HostUse::CopyTarget, platform::FileAccess::CreateAlways); !opened) {
      const std::string& refusal = opened.failure().reason;
      if (!refusal.empty()) Sink().Log("EXT:Target %s refused: %s\n", target, refusal.c_str());
      Sink().Log("EXT:CopyFromDisk create error %s\n", target);
      break;
    }
    ext4_file in{};
    if (ext4_fopen(&in, source, "rb") != EXT4_ERR_OK) {
      Sink().Log("EXT:CopyFromDisk open error %s\n", source);
      break;
    }
    for (;;) {
      std::size_t got = 0;
      if (ext4_fread(&in, buffer.data(), kCopyChunkSize, &got) != EXT4_ERR_OK) {
        copyFailed = true;
        Sink().Log("EXT:CopyFromDisk read error %s\n", source);
        break;
      }
      if (got == 0) break;
      if (!WriteAll(out.get(), buffer.data(), static_cast<std::uint32_t>(got))) {
        copyFailed = true;
        Sink().Log("EXT:CopyFromDisk write error %s\n", target);
        break;
      }
    }
    ext4_fclose(&in);
    out.Close();
    Sink().Log("EXT:CopyFromDisk %s to %s done\n", source, target);
    list.CountDone();
    if (copyFailed) break;
  }
  const bool listFailed = list.ReadFailed();
  list.Close();

  // The run's last line follows every other, the unmount's too: each is
  // logged where it happens.
  Status unmounted = m_partition.Unmount();
  TellReason(Sink(), unmounted);
  const bool result = unmounted && !copyFailed && !listFailed;
  Sink().Log("DBG:CopyFromDisk %d to %s done\n", result ? 1 : 0, lastTarget.c_str());
  if (!result) return Failure{ERR_COPY, ""};
  return Ok();
}
