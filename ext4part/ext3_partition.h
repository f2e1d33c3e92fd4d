// A partition (of the open card or of a host image file) that carries an ext4
// file system: the kit's block device over its 512-byte sectors, mounting and
// unmounting.  CCardMkfs (card_mkfs.h) gives it a file system; Ext4Commands
// (ext4_commands.h) copies and lists on it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "disk/partition.h"
#include "ext4kit/ext4.h"

// Kit device and mount-point names: one ext4 file system at a time.
inline constexpr const char* kExt4DeviceName = "ext3_fs";
inline constexpr const char* kExt4MountPoint = "/";
// File data that continues on the card goes out in writes of up to this many
// bytes: each write to a card opened write-through is a round trip, and many
// small files lie side by side.
inline constexpr std::uint32_t kCombinedWriteBytes = 4u << 20;

// What a mount is for.  A command that only reads takes a read-only mount
// when the kit cannot write the file system.
enum class MountPurpose { Write, Read };

// After a failed Mount: the feature the kit refused to read or write, as it
// named it; empty when the mount failed for another reason.
[[nodiscard]] std::string RefusedFeature(const Failure& mountFailure);

class CExt3Partition : public CPartition {
 public:
  CExt3Partition();
  ~CExt3Partition() override;

  // Rewrites the kit records from the current m_nLength.
  void InitBlockDevice();

  // Kit callbacks: EOK or EXT4_ERR_IO.  `close` is served by DevOpen too.
  [[nodiscard]] static int DevOpen(ext4_blockdev* bdev);
  [[nodiscard]] static int DevRead(ext4_blockdev* bdev, void* buf, std::uint64_t blk_id, std::uint32_t blk_cnt);
  [[nodiscard]] static int DevWrite(ext4_blockdev* bdev, const void* buf, std::uint64_t blk_id, std::uint32_t blk_cnt);
  [[nodiscard]] static int DevFlush(ext4_blockdev* bdev);

  // Registers and mounts the partition on "/" with journal replay and
  // write-back caching.  For reading, a file system that the kit reads but
  // does not write is mounted read-only instead, with a log line naming what
  // keeps it from writing.  A failure has the kit's last line about the step
  // that failed as its reason, the kit's code as its cause, and the copies'
  // code, ERR_COPY (a caller that answers otherwise words its own); nothing
  // is mounted after it.
  [[nodiscard]] Status Mount(MountPurpose purpose = MountPurpose::Write);
  // Mount for a copy command: the failure's reason (ERR_COPY) is why the
  // partition cannot be used, worded for the user, not the kit's codes.
  [[nodiscard]] Status MountForCommand(const char* command, MountPurpose purpose);
  // The last Mount took the read-only way (the kit reads but does not write
  // the file system).
  bool m_bReadOnlyMount = false;
  // Why a full check of the mounted file system is due (a damaged transaction
  // its journal held, or errors it recorded); empty when none is.
  std::string m_sCheckDue;
  // Flushes, stops the journal and unmounts.  A failed stop of the journal is
  // logged where it happens, as the unmount goes on; a failed unmount
  // (ERR_COPY) has its line as the reason.
  [[nodiscard]] Status Unmount();

  ext4_blockdev m_BlockDev{};
  ext4_blockdev_iface m_BlockDevIface{};
  ext4_fs m_Fs{};
  std::array<std::uint8_t, kSectorSize> m_BlockBuf{};

 private:
  [[nodiscard]] Status MountReadOnly();
  [[nodiscard]] Failure MountFailed(const char* step, int rc, std::string more = {});
  void LogCheckDue();
};
