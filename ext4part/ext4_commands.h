// The copy and listing work on the file system of a CExt3Partition: the
// copies and the read-back mount and unmount the partition themselves; a
// listing walks a mount that its caller made.  Lines go to the partition's
// sink as they happen; a failure that ends a command carries its last line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "ext4part/ext3_partition.h"
#include "platform/platform.h"

// A file that CopyToDisk copied whole: the host file and its ext4 path.
struct CopiedFile {
  std::string source;
  std::string target;
};

class Ext4Commands {
 public:
  explicit Ext4Commands(CExt3Partition& partition) : m_partition(partition) {}

  // Mount, work through a copy list (a UTF-8 host path), unmount.  Fails
  // (ERR_COPY) when the list cannot be opened, the mount or unmount fails, or
  // a file was cut short; a record that cannot be done ends the run in the
  // log.  `copied` (if given) learns the files copied whole, in list order.
  [[nodiscard]] Status CopyToDisk(const char* listPath, std::vector<CopiedFile>* copied = nullptr);
  // Mounts again, reads back each file through the kit and compares it with
  // its host file (the last record of a target counts), unmounts.  Fails
  // (ERR_WRITE) with a line naming the first file that differs or cannot be
  // read.
  [[nodiscard]] Status VerifyCopiedFiles(const std::vector<CopiedFile>& copied);
  // Mount, copy the list's card files out to host files, unmount (ERR_COPY).
  [[nodiscard]] Status CopyFromDisk(const char* listPath);
  // Writes the paths below `dirPath` (mounted; ends in "/") to `file`, one
  // line each, depth first; directories too with `withDirs`.  Fails
  // (ERR_LIST) when a directory cannot be opened or the nesting is too deep.
  // Lines the host does not take set *writeFailed.  `withKinds` writes each
  // entry with its kind (and a link's target) instead of a line, as
  // listing_kinds.h says.
  [[nodiscard]] Status ListTree(platform::Handle file, const char* dirPath, bool withDirs, bool* writeFailed = nullptr,
                                bool withKinds = false);

  // Walks of ListTree in progress on these commands, the one that runs
  // included: the nesting depth that the walk has reached.
  std::int32_t m_nTreeDepth = 0;

 private:
  CProgress& Sink() { return *m_partition.m_pProgress; }

  CExt3Partition& m_partition;
};
