// A partition (of the open card or of a host image file) that carries an ext4
// file system: the kit's block device over its 512-byte sectors, mounting and
// unmounting, and the copy and listing commands.  CCardMkfs (card_mkfs.h)
// gives it a file system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// A file that CopyToDisk copied whole: the host file and its ext4 path.
struct CopiedFile {
  std::string source;
  std::string target;
};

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
  // keeps it from writing.  After false nothing is mounted.
  [[nodiscard]] bool Mount(MountPurpose purpose = MountPurpose::Write);
  // The kit's code of the step that made the last Mount fail; EXT4_ERR_OK
  // after a success.
  int m_nMountError = EXT4_ERR_OK;
  // The last Mount took the read-only way (the kit reads but does not write
  // the file system).
  bool m_bReadOnlyMount = false;
  // Why a full check of the mounted file system is due (a damaged transaction
  // its journal held, or errors it recorded); empty when none is.
  std::string m_sCheckDue;
  // Flushes, stops the journal and unmounts; true when the kit unmounted.
  [[nodiscard]] bool Unmount();

  // Mount, work through a copy list (a UTF-8 host path), unmount.  False
  // when the list cannot be opened, the mount or unmount fails, or a file
  // was cut short; a record that cannot be done ends the run in the log.
  // `copied` (if given) learns the files copied whole, in list order.
  [[nodiscard]] bool CopyToDisk(const char* listPath, std::vector<CopiedFile>* copied = nullptr);
  // Mounts again, reads back each file through the kit and compares it with
  // its host file (the last record of a target counts), unmounts.  False with
  // a log line naming the first file that differs or cannot be read.
  [[nodiscard]] bool VerifyCopiedFiles(const std::vector<CopiedFile>& copied);
  [[nodiscard]] bool CopyFromDisk(const char* listPath);
  // Writes the paths below `dirPath` (mounted; ends in "/") to `file`, one
  // line each, depth first; directories too with `withDirs`.  False when a
  // directory cannot be opened or the nesting is too deep.  Lines the host
  // does not take set *writeFailed.  `withKinds` writes each entry with its
  // kind (and a link's target) instead of a line, as listing_kinds.h says.
  [[nodiscard]] bool ListTree(platform::Handle file, const char* dirPath, bool withDirs, bool* writeFailed = nullptr,
                              bool withKinds = false);

  // Walks of ListTree in progress on this partition, the one that runs
  // included: the nesting depth that the walk has reached.
  std::int32_t m_nTreeDepth = 0;

  ext4_blockdev m_BlockDev{};
  ext4_blockdev_iface m_BlockDevIface{};
  ext4_fs m_Fs{};
  std::array<std::uint8_t, kSectorSize> m_BlockBuf{};

 private:
  [[nodiscard]] bool MountReadOnly();
  [[nodiscard]] bool MountForCommand(const char* command, MountPurpose purpose);
  void LogRefusal(int rc);
  void LogCheckDue();
};
