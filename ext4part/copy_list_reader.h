// Reading a copy list record by record for the two copy commands, with the
// progress count that both take per finished record.
#pragma once

#include <cstdint>

#include "core/progress.h"
#include "platform/platform.h"
#include "protocol/copy_list_record.h"

class CopyListReader {
 public:
  // Log lines and progress positions go to `sink`.
  explicit CopyListReader(CProgress* sink) : m_sink(sink) {}
  ~CopyListReader() { Close(); }
  CopyListReader(const CopyListReader&) = delete;
  CopyListReader& operator=(const CopyListReader&) = delete;

  // Opens the list (a UTF-8 host path) and takes its record count.
  [[nodiscard]] bool Open(const char* utf8Path);
  void Close();

  // The next record whose two paths both end inside their fields.  A record
  // without that NUL is logged and passed over.  False at the end of the
  // list, when a read fails, and at a trailing piece shorter than a record,
  // which is logged and never used.
  [[nodiscard]] bool Next(CopyListRecord* record);

  // One record done: the position moves to done * 1000 / records.
  void CountDone();

  // The number (from 1) of the record that Next gave last.
  std::uint64_t RecordNumber() const { return m_read; }

  // A read of the list failed: the records after it were never seen, so
  // the run cannot count as complete.
  bool ReadFailed() const { return m_readFailed; }

 private:
  // 512 bytes or fewer at the end of the file; false when the read fails.
  [[nodiscard]] bool ReadRecordBytes(std::uint8_t* bytes, std::uint32_t* got);

  CProgress* m_sink;
  platform::Handle m_list = platform::kInvalidHandle;
  std::uint64_t m_records = 0;
  std::uint64_t m_read = 0;
  std::int64_t m_done = 0;
  bool m_readFailed = false;
};
