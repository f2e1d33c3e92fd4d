// CopyToDisk: fills the mounted file system from a copy list of host files
// and directories to create.
#include "core/host_input.h"
#include "ext4part/copy_buffer.h"
#include "ext4part/copy_list_reader.h"
#include "ext4part/ext3_partition.h"
#include "protocol/control_characters.h"

namespace {

// Why a kit call on the card failed, for the log.
const char* CardFailure(int rc) {
  switch (rc) {
    case EXT4_ERR_NOSPC: return "the card is full";
    case EXT4_ERR_IO: return "a card write failed";
    case EXT4_ERR_FBIG: return "the file is larger than the file system allows";
    case EXT4_ERR_NOMEM: return "no memory";
    default: return "the file system refused it";
  }
}

}  // namespace

bool CExt3Partition::CopyToDisk(const char* listPath, std::vector<CopiedFile>* copied) {
  CopyListReader list(m_pProgress);
  if (!list.Open(listPath)) {
    m_pProgress->Log("EXT:Copy list %s cannot be opened\n", listPath);
    return false;
  }
  if (!MountForCommand("CopyToDisk", MountPurpose::Write)) return false;

  // A file cut short by a failed ext4 write or host read: the record is
  // finished and counted, the run ends and the copy reports failure.
  bool writeFailed = false;
  {
    IoBuffer buffer(kCopyChunkSize);
    if (!buffer) {
      // The run has failed already; the unmount only cleans up.
      static_cast<void>(Unmount());
      return false;
    }

    CopyListRecord record;
    while (list.Next(&record)) {
      const char* source = record.Source.data();
      const char* target = record.Target.data();

      // Such a name breaks every line-based listing of the card and reaches
      // terminals raw: the record is skipped, as one whose source is missing.
      if (HoldsControlCharacter(target)) {
        m_pProgress->Log("EXT:Record %llu (card name %s) skipped: the name holds a control character\n",
                         static_cast<unsigned long long>(list.RecordNumber()), EscapeControlCharacters(target).c_str());
        m_pProgress->Log("EXT:Copy list: record %llu rejected, a card name holds a control character\n",
                         static_cast<unsigned long long>(list.RecordNumber()));
        continue;
      }

      if (record.SourceEmpty()) {
        if (ext4_dir_mk(target) != EXT4_ERR_OK) {
          m_pProgress->Log("EXT:Format error MkDir %s\n", target);
          break;
        }
        m_pProgress->Log("DBG:Format MkDir %s done\n", target);
        list.CountDone();
        continue;
      }

      HostInput in(source, HostUse::CopySource, platform::FileAccess::ReadExisting);
      if (!in.IsOpen()) {
        if (!in.Refusal().empty()) m_pProgress->Log("EXT:Source %s refused: %s\n", source, in.Refusal().c_str());
        m_pProgress->Log("EXT:Format error open %s\n", source);
        continue;
      }
      // Staged: a record that fails midway is dropped whole, and neither a
      // half-written file nor the space it took stays on the card.
      ext4_file out{};
      if (ext4_fopen_staged(&out, target) != EXT4_ERR_OK) {
        m_pProgress->Log("EXT:Format error create %s\n", target);
        break;
      }
      const bool replacing = out.replaces != 0;
      const bool earlierDataWaiting = ext4_block_waiting_bytes(&m_BlockDev) != 0;
      int cardError = EXT4_ERR_OK;
      // The copy carries the host file's modification time, not the time of the copy.
      ext4_timestamp modified{};
      if (!platform::GetModifiedTime(in.get(), &modified.sec, &modified.nsec)) {
        writeFailed = true;
        m_pProgress->Log("EXT:Format error read %s\n", source);
      }
      while (!writeFailed) {
        std::uint32_t got = 0;
        if (!platform::Read(in.get(), buffer.data(), kCopyChunkSize, &got)) {
          writeFailed = true;
          m_pProgress->Log("EXT:Format error read %s\n", source);
          break;
        }
        if (got == 0) break;
        const int rc = ext4_fwrite(&out, buffer.data(), got, nullptr);
        if (rc != EXT4_ERR_OK) {
          writeFailed = true;
          cardError = rc;
          m_pProgress->Log("EXT:Format error write %s\n", target);
          // Data of earlier files waits to go out with what continues it, so the
          // failed card write may have been theirs; the kit then commits nothing more.
          if (rc == EXT4_ERR_IO && earlierDataWaiting)
            m_pProgress->Log("EXT:the failed card write may also have held data of files copied before %s\n", target);
          break;
        }
      }
      in.Close();
      const auto recordNumber = static_cast<unsigned long long>(list.RecordNumber());
      if (!writeFailed) {
        int rc = ext4_fclose(&out);
        const char* step = "the new content cannot be put in place";
        if (rc == EXT4_ERR_OK) {
          rc = ext4_set_mtime(target, modified);
          step = "its modification time cannot be set";
        }
        if (rc != EXT4_ERR_OK) {
          writeFailed = true;
          m_pProgress->Log("EXT:Format error write %s\n", target);
          m_pProgress->Log("EXT:Record %llu (%s to %s) failed: %s: %s (error %d)\n", recordNumber, source, target,
                           step, CardFailure(rc), rc);
        }
      } else {
        const char* why = cardError != EXT4_ERR_OK ? CardFailure(cardError) : "the host file cannot be read";
        const int rc = ext4_fdiscard(&out, target);
        if (rc == EXT4_ERR_OK) {
          m_pProgress->Log("EXT:Record %llu (%s to %s) failed: %s; %s\n", recordNumber, source, target, why,
                           replacing ? "the file on the card keeps its old content" : "the new file was removed");
        } else {
          m_pProgress->Log("EXT:Record %llu (%s to %s) failed: %s; undoing it failed too: %s (error %d)\n",
                           recordNumber, source, target, why, CardFailure(rc), rc);
        }
      }
      m_pProgress->Log("DBG:Format copy %s to %s done\n", source, target);
      list.CountDone();
      if (copied != nullptr && !writeFailed) copied->push_back({source, target});
      if (writeFailed) break;
    }
  }
  const bool listFailed = list.ReadFailed();
  list.Close();

  if (!Unmount()) return false;
  return !writeFailed && !listFailed;
}
