#include "tools/diskpart/session.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/guid.h"
#include "platform/platform.h"
#include "platform/posix/drive_mounts.h"
#include "platform/posix/drive_table.h"
#include "tools/diskpart/fat_format.h"
#include "tools/diskpart/mounts.h"

namespace diskpart {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr unsigned kDefaultMbrType = 0x06;
constexpr unsigned kFat32MbrType = 0x0C;
constexpr unsigned kFat16MbrType = 0x06;
constexpr int kMbrPrimaries = 4;

struct Range {
  std::size_t partno = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // last sector
};

// One libfdisk context on the selected disk, for the length of one command.
class Table {
 public:
  Table() : m_cxt(fdisk_new_context()) {}
  ~Table() {
    if (m_cxt == nullptr) return;
    if (m_assigned) fdisk_deassign_device(m_cxt, 0);
    fdisk_unref_context(m_cxt);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool Open(const std::string& path, bool readOnly, std::string* error) {
    if (m_cxt == nullptr) {
      *error = "out of memory";
      return false;
    }
    fdisk_disable_dialogs(m_cxt, 1);
    if (fdisk_assign_device(m_cxt, path.c_str(), readOnly ? 1 : 0) != 0) {
      *error = "cannot open " + path;
      return false;
    }
    m_assigned = true;
    return true;
  }

  bool Write(bool blockDevice, std::string* error) {
    if (fdisk_write_disklabel(m_cxt) != 0) {
      *error = "cannot write the partition table";
      return false;
    }
    // The kernel's view of a card reader's partitions; a busy disk keeps the
    // old view until it is free, which does not undo the write.
    if (blockDevice) fdisk_reread_partition_table(m_cxt);
    return true;
  }

  fdisk_context* operator->() const { return m_cxt; }
  fdisk_context* get() const { return m_cxt; }

  bool HasLabel() const { return fdisk_has_label(m_cxt) != 0; }
  bool IsGpt() const { return fdisk_is_label(m_cxt, GPT) != 0; }
  bool IsMbr() const { return fdisk_is_label(m_cxt, DOS) != 0; }

  std::vector<Range> UsedPartitions() const {
    std::vector<Range> used;
    if (!HasLabel()) return used;
    const std::size_t n = fdisk_get_npartitions(m_cxt);
    for (std::size_t i = 0; i < n; ++i) {
      Range r;
      if (Get(i, &r)) used.push_back(r);
    }
    return used;
  }

  bool Get(std::size_t partno, Range* range) const {
    if (!HasLabel() || partno >= fdisk_get_npartitions(m_cxt) || fdisk_is_partition_used(m_cxt, partno) == 0) {
      return false;
    }
    fdisk_partition* pa = nullptr;
    if (fdisk_get_partition(m_cxt, partno, &pa) != 0 || pa == nullptr) return false;
    const bool ok = fdisk_partition_has_start(pa) && fdisk_partition_has_size(pa) && fdisk_partition_get_size(pa) > 0;
    if (ok) {
      range->partno = partno;
      range->start = fdisk_partition_get_start(pa);
      range->end = range->start + fdisk_partition_get_size(pa) - 1;
    }
    fdisk_unref_partition(pa);
    return ok;
  }

 private:
  fdisk_context* m_cxt;
  bool m_assigned = false;
};

[[nodiscard]] bool ParseMbrType(const std::string& text, unsigned* code) {
  if (text.empty() || text.size() > 2) return false;
  unsigned v = 0;
  for (const char c : text) {
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *code = v;
  return v != 0;
}

// The type of a new partition; the caller owns the result.
fdisk_parttype* NewPartitionType(Table& table, const std::optional<std::string>& id, std::string* error) {
  fdisk_label* label = fdisk_get_label(table.get(), nullptr);
  if (table.IsGpt()) {
    const std::string guid = id ? *id : std::string(kBasicDataGuid);
    if (!ParseGuid(guid)) {
      *error = "\"" + guid + "\" is not a partition type GUID";
      return nullptr;
    }
    return fdisk_label_parse_parttype(label, guid.c_str());
  }
  unsigned code = kDefaultMbrType;
  if (id && !ParseMbrType(*id, &code)) {
    *error = "\"" + *id + "\" is not an MBR partition type";
    return nullptr;
  }
  return fdisk_new_unknown_parttype(code, nullptr);
}

[[nodiscard]] bool WriteZeros(int fd, std::uint64_t offset, std::uint64_t length) {
  static const std::vector<char> zeros(kMiB, 0);
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    const ssize_t n = ::pwrite(fd, zeros.data(), piece, static_cast<off_t>(offset));
    if (n <= 0) return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

[[nodiscard]] bool DeviceSize(int fd, std::uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return ::ioctl(fd, BLKGETSIZE64, size) == 0;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool Session::NeedDisk(std::string* error) const {
  if (!m_path.empty()) return true;
  *error = "no disk is selected";
  return false;
}

bool Session::NeedPartition(std::string* error) const {
  if (!NeedDisk(error)) return false;
  if (m_partition > 0) return true;
  *error = "no partition is selected";
  return false;
}

bool Session::SelectDisk(std::int64_t number, std::string* error) {
  m_path.clear();
  m_partition = 0;
  const auto path = number >= 0 && number <= platform::posix::kMaxDriveNumber
                        ? platform::posix::DrivePath(static_cast<int>(number))
                        : std::nullopt;
  if (!path) {
    *error = "disk " + std::to_string(number) + " is not in the drive table";
    return false;
  }
  // The same check as the service's: only removable media, never a fixed disk.
  // The open is exclusive (the service lets the drive go before it runs the
  // tool): a disk that another service or tool holds, or from which a file
  // system is mounted, is not touched.
  const int fd = platform::posix::OpenRemovableForIo(*path);
  if (fd < 0 && errno == EBUSY) {
    *error = "disk " + std::to_string(number) + " (" + *path +
             ") is in use: another service or tool has it open, or a file system on it is mounted";
    return false;
  }
  if (fd < 0) {
    *error = "disk " + std::to_string(number) + " (" + *path + ") is not a removable medium that can be opened";
    return false;
  }
  const std::vector<std::string> mounts = platform::posix::MountPointsOfDrive(fd);
  if (!mounts.empty()) {
    platform::Close(fd);
    *error = "disk " + std::to_string(number) + " (" + *path + ") is mounted on " + mounts.front();
    return false;
  }
  struct stat st {};
  m_blockDevice = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  platform::Close(fd);
  m_path = *path;
  return true;
}

bool Session::SelectPartition(std::int64_t number, std::string* error) {
  if (!NeedDisk(error)) return false;
  Table table;
  if (!table.Open(m_path, true, error)) return false;
  Range r;
  if (number < 1 || !table.Get(static_cast<std::size_t>(number - 1), &r)) {
    *error = "there is no partition " + std::to_string(number);
    return false;
  }
  m_partition = static_cast<int>(number);
  return true;
}

bool Session::Clean(std::string* error) {
  if (!NeedDisk(error)) return false;
  m_partition = 0;
  if (m_blockDevice && !UnmountAll(m_path, error)) return false;
  const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_DSYNC);
  if (fd < 0) {
    *error = "cannot open " + m_path;
    return false;
  }
  std::uint64_t size = 0;
  bool ok = DeviceSize(fd, &size);
  if (ok) {
    const std::uint64_t head = std::min(size, kMiB);
    const std::uint64_t tailStart = size > kMiB ? size - kMiB : 0;
    ok = WriteZeros(fd, 0, head) && WriteZeros(fd, std::max(tailStart, head), size - std::max(tailStart, head));
  }
  if (ok && m_blockDevice) ::ioctl(fd, BLKRRPART);
  ::close(fd);
  if (!ok) *error = "cannot clear " + m_path;
  return ok;
}

bool Session::Convert(bool gpt, std::string* error) {
  if (!NeedDisk(error)) return false;
  Table table;
  if (!table.Open(m_path, false, error)) return false;
  if (!table.UsedPartitions().empty()) {
    *error = "the disk has partitions (clean it first)";
    return false;
  }
  if (fdisk_create_disklabel(table.get(), gpt ? "gpt" : "dos") != 0) {
    *error = "cannot create the partition table";
    return false;
  }
  m_partition = 0;
  return table.Write(m_blockDevice, error);
}

bool Session::CreatePrimary(const ScriptLine& line, std::string* error) {
  if (!NeedDisk(error)) return false;
  Table table;
  if (!table.Open(m_path, false, error)) return false;
  // A disk without a table gets an MBR, as the system's tool does.
  if (!table.HasLabel() && fdisk_create_disklabel(table.get(), "dos") != 0) {
    *error = "cannot create the partition table";
    return false;
  }
  if (!table.IsGpt() && !table.IsMbr()) {
    *error = "unsupported partition table";
    return false;
  }
  const std::uint64_t sectorSize = fdisk_get_sector_size(table.get());
  const std::uint64_t grain = kMiB / sectorSize;
  const std::vector<Range> used = table.UsedPartitions();
  const std::uint64_t firstUsable = table.IsGpt() ? fdisk_get_first_lba(table.get()) : 1;
  const std::uint64_t lastUsable = fdisk_get_last_lba(table.get());

  std::uint64_t start = 0;
  if (line.offsetKiB) {
    const std::uint64_t bytes = *line.offsetKiB * 1024;
    if (bytes % sectorSize != 0) {
      *error = "the offset is not a whole number of sectors";
      return false;
    }
    start = bytes / sectorSize;
  } else {
    std::uint64_t after = firstUsable;
    for (const Range& r : used) after = std::max(after, r.end + 1);
    start = (after + grain - 1) / grain * grain;
  }
  if (start < firstUsable || start > lastUsable) {
    *error = "the partition would start outside the disk's usable area";
    return false;
  }
  // The rest of the disk ends on a grain boundary where one is left.
  std::uint64_t rest = lastUsable - start + 1;
  if ((lastUsable + 1) / grain * grain > start) rest = (lastUsable + 1) / grain * grain - start;
  const std::uint64_t size = line.sizeMiB ? *line.sizeMiB * grain : rest;
  if (size == 0 || size > lastUsable - start + 1) {
    *error = "the partition does not fit on the disk";
    return false;
  }
  const std::uint64_t end = start + size - 1;
  for (const Range& r : used) {
    if (start <= r.end && r.start <= end) {
      *error = "the partition would overlap partition " + std::to_string(r.partno + 1);
      return false;
    }
  }
  std::size_t partno = 0;
  const std::size_t slots = table.IsMbr() ? kMbrPrimaries : fdisk_get_npartitions(table.get());
  while (partno < slots && fdisk_is_partition_used(table.get(), partno) != 0) ++partno;
  if (partno >= slots) {
    *error = "no free partition slot";
    return false;
  }

  // libfdisk keeps MBR partitions off the first MiB unless told otherwise;
  // an explicit offset there is honoured as the script gives it.
  if (table.IsMbr() && start < fdisk_get_first_lba(table.get())) fdisk_set_first_lba(table.get(), start);

  fdisk_parttype* type = NewPartitionType(table, line.id, error);
  if (type == nullptr) {
    if (error->empty()) *error = "cannot make the partition type";
    return false;
  }
  fdisk_partition* pa = fdisk_new_partition();
  fdisk_partition_set_start(pa, start);
  fdisk_partition_set_size(pa, size);
  fdisk_partition_set_partno(pa, partno);
  fdisk_partition_set_type(pa, type);
  std::size_t added = 0;
  const int rc = fdisk_add_partition(table.get(), pa, &added);
  fdisk_unref_partition(pa);
  fdisk_unref_parttype(type);
  Range made;
  const bool placed = rc == 0 && table.Get(added, &made) && made.start == start && made.end == end;
  if (!placed) {
    *error = "cannot add the partition";
    return false;
  }
  if (!table.Write(m_blockDevice, error)) return false;
  m_partition = static_cast<int>(added) + 1;
  return true;
}

bool Session::SetGptAttributes(std::uint64_t attributes, std::string* error) {
  if (!NeedPartition(error)) return false;
  Table table;
  if (!table.Open(m_path, false, error)) return false;
  if (!table.IsGpt()) {
    *error = "the disk is not GPT";
    return false;
  }
  if (fdisk_gpt_set_partition_attrs(table.get(), static_cast<std::size_t>(m_partition - 1), attributes) != 0) {
    *error = "cannot set the attributes";
    return false;
  }
  return table.Write(m_blockDevice, error);
}

bool Session::Format(FatKind kind, const std::optional<std::string>& label, std::string* error) {
  if (!NeedPartition(error)) return false;
  const auto partno = static_cast<std::size_t>(m_partition - 1);
  Range range;
  bool mbr = false;
  {
    Table table;
    if (!table.Open(m_path, true, error)) return false;
    if (!table.Get(partno, &range)) {
      *error = "there is no partition " + std::to_string(m_partition);
      return false;
    }
    mbr = table.IsMbr();
    if (fdisk_get_sector_size(table.get()) != 512) {
      *error = "only 512-byte sectors are supported";
      return false;
    }
  }
  FatRequest request{m_path, m_blockDevice, range.start, range.end - range.start + 1, kind, label};
  if (!FormatFat(request, error)) return false;
  if (!mbr && !label) return true;
  Table table;
  if (!table.Open(m_path, false, error)) return false;
  if (mbr) {
    // The MBR entry tells which FAT it holds.
    fdisk_parttype* type = fdisk_new_unknown_parttype(kind == FatKind::Fat32 ? kFat32MbrType : kFat16MbrType, nullptr);
    const int rc = type != nullptr ? fdisk_set_partition_type(table.get(), partno, type) : -1;
    if (type != nullptr) fdisk_unref_parttype(type);
    if (rc != 0) {
      *error = "cannot set the partition type";
      return false;
    }
  } else {
    // Without drive letters the volume label cannot be found through a
    // volume; the GPT entry's name carries it instead.
    fdisk_partition* pa = fdisk_new_partition();
    const int rc = pa != nullptr && fdisk_partition_set_name(pa, label->c_str()) == 0
                       ? fdisk_set_partition(table.get(), partno, pa)
                       : -1;
    if (pa != nullptr) fdisk_unref_partition(pa);
    if (rc != 0) {
      *error = "cannot name the partition";
      return false;
    }
  }
  return table.Write(m_blockDevice, error);
}

void Session::ListVolume(std::FILE* out) {
  if (m_path.empty()) {
    std::fprintf(out, "no disk selected\n");
    return;
  }
  Table table;
  std::string ignored;
  if (!table.Open(m_path, true, &ignored)) {
    std::fprintf(out, "%s: cannot be read\n", m_path.c_str());
    return;
  }
  std::fprintf(out, "%s\n", m_path.c_str());
  for (const Range& r : table.UsedPartitions()) {
    std::fprintf(out, "  Partition %zu%s  start %llu  sectors %llu\n", r.partno + 1,
                 static_cast<int>(r.partno + 1) == m_partition ? " *" : "", static_cast<unsigned long long>(r.start),
                 static_cast<unsigned long long>(r.end - r.start + 1));
  }
}

}  // namespace diskpart
