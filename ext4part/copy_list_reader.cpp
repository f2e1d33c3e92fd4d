#include "ext4part/copy_list_reader.h"

#include <array>
#include <cinttypes>

bool CopyListReader::Open(const char* utf8Path) {
  Close();
  m_hList = platform::OpenHostFile(utf8Path, platform::FileAccess::ReadExisting);
  if (!platform::IsValid(m_hList)) return false;
  std::uint64_t size = 0;
  if (!platform::GetSize(m_hList, &size)) {
    Close();
    return false;
  }
  // The whole size, not its low 32 bits: a list past 4 GiB must not look
  // short and push the position past 1000.
  m_nRecords = size / kCopyListRecordSize;
  m_nRead = 0;
  m_nDone = 0;
  m_bReadFailed = false;
  return true;
}

void CopyListReader::Close() {
  platform::Close(m_hList);
  m_hList = platform::kInvalidHandle;
}

bool CopyListReader::ReadRecordBytes(std::uint8_t* bytes, std::uint32_t* got) {
  *got = 0;
  while (*got < kCopyListRecordSize) {
    std::uint32_t done = 0;
    if (!platform::Read(m_hList, bytes + *got, static_cast<std::uint32_t>(kCopyListRecordSize) - *got, &done)) {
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
    if (!platform::IsValid(m_hList)) return false;
    if (!ReadRecordBytes(bytes.data(), &got)) {
      m_bReadFailed = true;
      m_pSink->Log("EXT:Copy list: read error after record %" PRIu64 "\n", m_nRead);
      return false;
    }
    if (got == 0) return false;
    if (got < kCopyListRecordSize) {
      m_pSink->Log("EXT:Copy list: %u bytes after the last record ignored\n", got);
      return false;
    }
    ++m_nRead;
    *record = DecodeCopyListRecord(bytes);
    if (record->Valid()) return true;
    m_pSink->Log("EXT:Copy list: record %" PRIu64 " rejected, a path has no end\n", m_nRead);
  }
}

void CopyListReader::CountDone() {
  m_nDone += 1000;
  // Nothing to divide by in a list without a whole record, and nothing is
  // counted there either.
  if (m_nRecords == 0) return;
  m_pSink->SetPos(static_cast<std::int32_t>(m_nDone / static_cast<std::int64_t>(m_nRecords)));
}
