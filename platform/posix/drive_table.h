// The drive table: which image files or block devices stand for physical
// drives 0 to 63.  TAVRIX_DRIVES="N=PATH,N=PATH" names them (set but empty:
// none); without it the whole-disk block devices of /sys/block, in name
// order, are drives 0, 1, 2 ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

inline constexpr int kMaxDriveNumber = 63;
inline constexpr const char* kDriveTableVariable = "TAVRIX_DRIVES";

struct DriveEntry {
  int number = -1;
  std::string path;
};

// Parses "N=PATH,N=PATH" (empty items are skipped).  Numbers must be 0 to 63,
// each number may appear once.  On failure `error` names the entry.
[[nodiscard]] bool ParseDriveTable(std::string_view text, std::vector<DriveEntry>* entries, std::string* error);

// Whole-disk block devices under `sysRoot`/block, in name order, as /dev paths.
std::vector<DriveEntry> DiscoverDrives(const std::string& sysRoot = "/sys");

// The table in force: TAVRIX_DRIVES when set (a table that does not parse
// names no drive), else discovery.
std::vector<DriveEntry> CurrentDriveTable();
std::optional<std::string> DrivePath(int drive);

// Removable media: image files always; block devices when
// `sysRoot`/block/X/removable is 1, X is an SD/MMC device (mmcblk*) or X is
// a bound loop device (only ever in the table because it was named there:
// discovery leaves loop devices out).  A partition of a block device counts
// as its disk.  Anything else, a fixed disk above all, is not.
bool IsRemovableMedium(int fd, const std::string& sysRoot = "/sys");
// A block device that is no removable medium (looked at without opening it,
// which needs no access to the device).
bool IsFixedDisk(const std::string& path, const std::string& sysRoot = "/sys");

// Opens a table entry for raw I/O and holds it as a writer (card_hold.h): a
// block device read-write with O_EXCL (the kernel refuses it while a file
// system on it is mounted or another program holds it so), O_DIRECT where
// the device accepts it, O_DSYNC; an image file read-write through the page
// cache (made durable with Flush).  Other names of the card (a loop
// device's backing file, a loop device over an image file) are held or
// looked at too.  -1 for anything that is not a removable medium (errno
// EMEDIUMTYPE: a fixed disk above all), for a medium in use (errno EBUSY)
// and for one that cannot be opened (its own errno).  Closed with
// platform::Close, which lets the other names go.
[[nodiscard]] int OpenRemovableForIo(const std::string& path);

}  // namespace platform::posix
