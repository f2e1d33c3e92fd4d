// CopyToDisk: fills the mounted file system from a copy list of host files
// and directories to create.
#include "core/host_input.h"
#include "ext4part/copy_buffer.h"
#include "ext4part/copy_list_reader.h"
#include "ext4part/ext4_commands.h"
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

Status Ext4Commands::CopyToDisk(const char* listPath, std::vector<CopiedFile>* copied) {
  CopyListReader list(&Sink());
  if (!list.Open(listPath)) return Fail(ERR_COPY, "EXT:Copy list %s cannot be opened\n", listPath);
  TRY(m_partition.MountForCommand("CopyToDisk", MountPurpose::Write));

  // A file cut short by a failed ext4 write or host read: the record is
  // finished and counted, the run ends and the copy reports failure.
  bool writeFailed = false;
  {
    IoBuffer buffer(kCopyChunkSize);
    if (!buffer) {
      // The unmount only cleans up; its own line, if it fails, comes first.
      Status unmounted = m_partition.Unmount();
      TellReason(Sink(), unmounted);
      return Fail(ERR_COPY, "EXT:CopyToDisk failed: no memory for a copy buffer\n");
    }

    CopyListRecord record;
    while (list.Next(&record)) {
      const char* source = record.Source.data();
      const char* target = record.Target.data();

      // Such a name breaks every line-based listing of the card and reaches
      // terminals raw: the record is skipped, as one whose source is missing.
      if (HoldsControlCharacter(target)) {
        Sink().Log("EXT:Record %llu (card name %s) skipped: the name holds a control character\n",
                   static_cast<unsigned long long>(list.RecordNumber()), EscapeControlCharacters(target).c_str());
        Sink().Log("EXT:Copy list: record %llu rejected, a card name holds a control character\n",
                   static_cast<unsigned long long>(list.RecordNumber()));
        continue;
      }

      if (record.SourceEmpty()) {
        if (ext4_dir_mk(target) != EXT4_ERR_OK) {
          Sink().Log("EXT:Format error MkDir %s\n", target);
          break;
        }
        Sink().Log("DBG:Format MkDir %s done\n", target);
        list.CountDone();
        continue;
      }

      HostInput in;
      if (const Status opened = in.Open(source, HostUse::CopySource, platform::FileAccess::ReadExisting); !opened) {
        const std::string& refusal = opened.failure().reason;
        if (!refusal.empty()) Sink().Log("EXT:Source %s refused: %s\n", source, refusal.c_str());
        Sink().Log("EXT:Format error open %s\n", source);
        continue;
      }
      // Staged: a record that fails midway is dropped whole, and neither a
      // half-written file nor the space it took stays on the card.
      ext4_file out{};
      if (ext4_fopen_staged(&out, target) != EXT4_ERR_OK) {
        Sink().Log("EXT:Format error create %s\n", target);
        break;
      }
      const bool replacing = out.replaces != 0;
      const bool earlierDataWaiting = ext4_block_waiting_bytes(&m_partition.m_BlockDev) != 0;
      int cardError = EXT4_ERR_OK;
      // The copy carries the host file's modification time, not the time of the copy.
      ext4_timestamp modified{};
      if (!platform::GetModifiedTime(in.get(), &modified.sec, &modified.nsec)) {
        writeFailed = true;
        Sink().Log("EXT:Format error read %s\n", source);
      }
      while (!writeFailed) {
        std::uint32_t got = 0;
        if (!platform::Read(in.get(), buffer.data(), kCopyChunkSize, &got)) {
          writeFailed = true;
          Sink().Log("EXT:Format error read %s\n", source);
          break;
        }
        if (got == 0) break;
        const int rc = ext4_fwrite(&out, buffer.data(), got, nullptr);
        if (rc != EXT4_ERR_OK) {
          writeFailed = true;
          cardError = rc;
          Sink().Log("EXT:Format error write %s\n", target);
          // Data of earlier files waits to go out with what continues it, so the
          // failed card write may have been theirs; the kit then commits nothing more.
          if (rc == EXT4_ERR_IO && earlierDataWaiting)
            Sink().Log("EXT:the failed card write may also have held data of files copied before %s\n", target);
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
          Sink().Log("EXT:Format error write %s\n", target);
          Sink().Log("EXT:Record %llu (%s to %s) failed: %s: %s (error %d)\n", recordNumber, source, target, step,
                     CardFailure(rc), rc);
        }
      } else {
        const char* why = cardError != EXT4_ERR_OK ? CardFailure(cardError) : "the host file cannot be read";
        const int rc = ext4_fdiscard(&out, target);
        if (rc == EXT4_ERR_OK) {
          Sink().Log("EXT:Record %llu (%s to %s) failed: %s; %s\n", recordNumber, source, target, why,
                     replacing ? "the file on the card keeps its old content" : "the new file was removed");
        } else {
          Sink().Log("EXT:Record %llu (%s to %s) failed: %s; undoing it failed too: %s (error %d)\n", recordNumber,
                     source, target, why, CardFailure(rc), rc);
        }
      }
      Sink().Log("DBG:Format copy %s to %s done\n", source, target);
      list.CountDone();
      if (copied != nullptr && !writeFailed) copied->push_back({source, target});
      if (writeFailed) break;
    }
  }
  const bool listFailed = list.ReadFailed();
  list.Close();

  TRY(m_partition.Unmount());
  // The record's lines, or the list's, said why.
  if (writeFailed || listFailed) return Failure{ERR_COPY, ""};
  return Ok();
}
