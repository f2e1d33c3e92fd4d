// Mounting and unmounting the partition's file system through the kit.
#include <string>
#include <utility>

#include "ext4part/ext3_partition.h"
#include "ext4part/mount_calls.h"
#include "ext4part/stale_mount.h"

using ext4part::g_MountCalls;

namespace {

// Undoes a mount whose later step failed.
void UndoMount(CExt3Partition* part) {
  if (g_MountCalls.umount(kExt4MountPoint) != EXT4_ERR_OK) ext4part::NoteStaleMount(part);
}

const char* Refusal() {
  const char* why = g_MountCalls.last_refusal != nullptr ? g_MountCalls.last_refusal() : nullptr;
  return why != nullptr && *why != '\0' ? why : "an unsupported feature";
}

// A refusal of the kit says what it refused, on a line after the kit's code.
std::string RefusalLine(int rc) {
  return rc == EXT4_ERR_NOTSUP ? FormatLine("EXT:not supported: %s\r\n", Refusal()) : std::string();
}

}  // namespace

// A journal that held a damaged transaction, or a file system that recorded
// errors, is used as Linux uses it: with a warning, as a full check is due.
// Writing stays allowed; the mark on the superblock stays for e2fsck.
void CExt3Partition::LogCheckDue() {
  m_sCheckDue.clear();
  const char* damage = g_MountCalls.last_replay_damage ? g_MountCalls.last_replay_damage() : nullptr;
  ext4_mount_stats stats{};
  if (damage != nullptr && *damage != '\0') {
    m_sCheckDue = damage;
  } else if (g_MountCalls.stats != nullptr && g_MountCalls.stats(kExt4MountPoint, &stats) == EXT4_ERR_OK &&
             (stats.state & EXT4_SUPERBLOCK_STATE_ERROR_FS) != 0) {
    m_sCheckDue = "the file system recorded errors; a full check (e2fsck -f) is due";
  }
  if (!m_sCheckDue.empty()) m_pProgress->Log("EXT:%s\r\n", m_sCheckDue.c_str());
}

// The line with the kit's code of the failing step is the reason, unless
// `more` follows it.  Each line is a log frame of its own, so the code's line
// is then logged here.
Failure CExt3Partition::MountFailed(const char* step, int rc, std::string more) {
  std::string line = FormatLine("EXT:%s: rc = %d\r\n", step, rc);
  if (more.empty()) return Failure{ERR_COPY, std::move(line), rc};
  m_pProgress->Log("%s", line.c_str());
  return Failure{ERR_COPY, std::move(more), rc};
}

std::string RefusedFeature(const Failure& mountFailure) {
  if (mountFailure.cause != EXT4_ERR_NOTSUP || g_MountCalls.last_refusal == nullptr) return {};
  const char* why = g_MountCalls.last_refusal();
  return why != nullptr ? why : "";
}

Status CExt3Partition::Mount(MountPurpose purpose) {
  // A mount point left behind by a failed unmount must not stand in for this
  // device's mount.  Should it stay, the mount below finds its own device
  // unopened and fails.
  static_cast<void>(ext4part::ReleaseStaleMount());
  m_bReadOnlyMount = false;
  InitBlockDevice();
  // The kit's device table is this thread's own: this drops only what this
  // thread registered before (a device left by an earlier mount on it), never
  // the card of a session on another thread.
  g_MountCalls.device_unregister_all();

  int rc = g_MountCalls.device_register(&m_BlockDev, kExt4DeviceName);
  if (rc != EXT4_ERR_OK) return MountFailed("ext4_device_register", rc);

  rc = g_MountCalls.mount(kExt4DeviceName, kExt4MountPoint, false);
  // A mount that succeeds without ever opening this device is another
  // device's mount point, not ours.
  if (rc == EXT4_ERR_OK && m_BlockDevIface.ph_refctr == 0) rc = EXT4_ERR_BUSY;
  if (rc == EXT4_ERR_NOTSUP && purpose == MountPurpose::Read) return MountReadOnly();
  if (rc != EXT4_ERR_OK) return MountFailed("ext4_mount", rc, RefusalLine(rc));

  rc = g_MountCalls.recover(kExt4MountPoint);
  if (rc != EXT4_ERR_OK && rc != EXT4_ERR_NOTSUP) {
    Failure failure = MountFailed("ext4_recover", rc);
    UndoMount(this);
    return failure;
  }
  LogCheckDue();

  rc = g_MountCalls.journal_start(kExt4MountPoint);
  if (rc == EXT4_ERR_NOTSUP && purpose == MountPurpose::Read) {
    UndoMount(this);
    return MountReadOnly();
  }
  if (rc != EXT4_ERR_OK) {
    // The refusal is read before the undo, which calls the kit again.
    Failure failure = MountFailed("ext4_journal_start", rc, RefusalLine(rc));
    UndoMount(this);
    return failure;
  }

  g_MountCalls.cache_write_back(kExt4MountPoint, true);
  return Ok();
}

// The kit reads the file system but does not write it: a read-only mount, which
// must not read through metadata that a journal still has to replace.
Status CExt3Partition::MountReadOnly() {
  m_pProgress->Log("EXT:mounting read-only: the kit does not write %s\r\n", Refusal());
  int rc = g_MountCalls.mount(kExt4DeviceName, kExt4MountPoint, true);
  if (rc == EXT4_ERR_OK && m_BlockDevIface.ph_refctr == 0) rc = EXT4_ERR_BUSY;
  if (rc != EXT4_ERR_OK) return MountFailed("ext4_mount", rc, RefusalLine(rc));
  rc = g_MountCalls.recover(kExt4MountPoint);
  if (rc != EXT4_ERR_OK && rc != EXT4_ERR_NOTSUP) {
    Failure failure = MountFailed("ext4_recover", rc,
                                  rc == EXT4_ERR_NEEDS_RECOVERY ? "EXT:the journal must be replayed first\r\n" : "");
    UndoMount(this);
    return failure;
  }
  LogCheckDue();
  m_bReadOnlyMount = true;
  return Ok();
}

Status CExt3Partition::Unmount() {
  g_MountCalls.cache_write_back(kExt4MountPoint, false);

  int rc = g_MountCalls.journal_stop(kExt4MountPoint);
  if (rc != EXT4_ERR_OK) m_pProgress->Log("EXT:Format ext4_journal_stop: fail %d\r\n", rc);

  rc = g_MountCalls.umount(kExt4MountPoint);
  if (rc != EXT4_ERR_OK) {
    ext4part::NoteStaleMount(this);
    return Fail(ERR_COPY, "EXT:Format ext4_umount: fail %d\r\n", rc);
  }
  return Ok();
}
