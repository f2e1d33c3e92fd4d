#include "ext4part/copy_list_reader.h"

#include <array>
#include <cinttypes>

#include "core/host_input.h"

bool CopyListReader::Open(const char* utf8Path) {
  Close();
  // Read on the service's only thread: a FIFO or a device would hold it.
  HostInput list;
  if (const Status opened = list.Open(utf8Path, HostUse::CopyList, platform::FileAccess::ReadExisting); !opened) {
    const std::string& refusal = opened.failure().reason;
    if (!refusal.empty()) m_sink->Log("EXT:Copy list %s refused: %s\n", utf8Path, refusal.c_str());
    return false;
  }
  m_list = list.Release();
  std::uint64_t size = 0;
  if (!platform::GetSize(m_list, &size)) {
    Close();
    return false;
  }
  // The whole size, not its low 32 bits: a list past 4 GiB must not look
  // short and push the position past 1000.
  m_records = size / kCopyListRecordSize;
  m_read = 0;
  m_done = 0;
  m_readFailed = false;
  return true;
}

void CopyListReader::Close() {
  platform::Close(m_list);
  m_list = platform::kInvalidHandle;
}

bool CopyListReader::ReadRecordBytes(std::uint8_t* bytes, std::uint32_t* got) {
  *got = 0;
  while (*got < kCopyListRecordSize) {
    std::uint32_t done = 0;
    if (!platform::Read(m_list, bytes + *got, static_cast<std::uint32_t>(kCopyListRecordSize) - *got, &done)) {
      return false;
    }
    if (done == 0) break;
    *got += done;
  }
  return true;
}

bool CopyListReader::Next(CopyListRecord* record) {
  std::array<std::uint8_t, kCopyListRecordSize> bytes{};
  for (;;) {
    std::uint32_t got = 0;
    if (!platform::IsValid(m_list)) return false;
    if (!ReadRecordBytes(bytes.data(), &got)) {
      m_readFailed = true;
      m_sink->Log("EXT:Copy list: read error after record %" PRIu64 "\n", m_read);
      return false;
    }
    if (got == 0) return false;
    if (got < kCopyListRecordSize) {
      m_sink->Log("EXT:Copy list: %u bytes after the last record ignored\n", got);
      return false;
    }
    ++m_read;
    *record = DecodeCopyListRecord(bytes);
    if (record->Valid()) return true;
    m_sink->Log("EXT:Copy list: record %" PRIu64 " rejected, a path has no end\n", m_read);
  }
}

void CopyListReader::CountDone() {
  m_done += 1000;
  // Nothing to divide by in a list without a whole record, and nothing is
  // counted there either.
  if (m_records == 0) return;
  m_sink->SetPos(static_cast<std::int32_t>(m_done / static_cast<std::int64_t>(m_records)));
}
