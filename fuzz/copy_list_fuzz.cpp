// The copy-list reader on an arbitrary list file (an in-memory regular file):
// every record it hands out has both paths ended inside their fields, it
// hands out no more records than the file holds, and it ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/progress.h"
#include "ext4part/copy_list_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

int ListFile() {
  static const int fd = memfd_create("copy-list", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ListFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  CProgress sink;  // swallows the log lines and positions
  CopyListReader reader(&sink);
  Require(reader.Open(("/proc/self/fd/" + std::to_string(fd)).c_str()));
  std::size_t records = 0;
  CopyListRecord record;
  while (reader.Next(&record)) {
    Require(record.Valid());
    ++records;
    Require(records <= size / kCopyListRecordSize);
    reader.CountDone();
  }
  Require(!reader.ReadFailed());
  return 0;
}
