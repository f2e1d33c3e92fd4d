// CopyFromDisk: copies the files named in a copy list out of the mounted
// file system into host files.
#include <string>

#include "core/host_input.h"
#include "ext4part/copy_buffer.h"
#include "ext4part/copy_list_reader.h"
#include "ext4part/ext3_partition.h"

namespace {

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

}  // namespace

bool CExt3Partition::CopyFromDisk(const char* listPath) {
  m_pProgress->Log("EXT:CopyFromDisk %s\n", listPath);

  CopyListReader list(m_pProgress);
  if (!list.Open(listPath)) {
    m_pProgress->Log("EXT:Copy list %s cannot be opened\n", listPath);
    return false;
  }
  CopyBuffer buffer;
  if (!buffer) return false;
  if (!MountForCommand("CopyFromDisk", MountPurpose::Read)) return false;

  // A file cut short by a failed ext4 read or host write: the record is
  // finished and counted, the run ends and the copy reports failure.
  bool copyFailed = false;
  std::string lastTarget;
  CopyListRecord record;
  while (list.Next(&record)) {
    const char* source = record.Source.data();
    const char* target = record.Target.data();
    lastTarget = target;

    HostInput out(target, HostUse::CopyTarget, platform::FileAccess::CreateAlways);
    if (!out.IsOpen()) {
      if (!out.Refusal().empty()) m_pProgress->Log("EXT:Target %s refused: %s\n", target, out.Refusal().c_str());
      m_pProgress->Log("EXT:CopyFromDisk create error %s\n", target);
      break;
    }
    ext4_file in{};
    if (ext4_fopen(&in, source, "rb") != EXT4_ERR_OK) {
      m_pProgress->Log("EXT:CopyFromDisk open error %s\n", source);
      break;
    }
    for (;;) {
      std::size_t got = 0;
      if (ext4_fread(&in, buffer.data(), kCopyChunkSize, &got) != EXT4_ERR_OK) {
        copyFailed = true;
        m_pProgress->Log("EXT:CopyFromDisk read error %s\n", source);
        break;
      }
      if (got == 0) break;
      if (!WriteAll(out.get(), buffer.data(), static_cast<std::uint32_t>(got))) {
        copyFailed = true;
        m_pProgress->Log("EXT:CopyFromDisk write error %s\n", target);
        break;
      }
    }
    ext4_fclose(&in);
    out.Close();
    m_pProgress->Log("EXT:CopyFromDisk %s to %s done\n", source, target);
    list.CountDone();
    if (copyFailed) break;
  }
  const bool listFailed = list.ReadFailed();
  list.Close();

  const bool result = Unmount() && !copyFailed && !listFailed;
  m_pProgress->Log("DBG:CopyFromDisk %d to %s done\n", result ? 1 : 0, lastTarget.c_str());
  return result;
}
