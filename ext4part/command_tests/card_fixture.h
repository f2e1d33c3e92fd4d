// Card images for the ext4 command tests: a sparse image file with the full
// GPT layout (five basic-data partitions, then the ext4 data partition 6),
// and the outside tools that check what the service wrote.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ext4cmd_test {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program (looked up in PATH when it has no "/") without a shell.
CommandResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

struct Card {
  std::string path;
  std::uint64_t ext4Offset = 0;
  std::uint64_t ext4Length = 0;

  // "card.img?offset=N": how debugfs and e2fsck reach partition 6.
  std::string Ext4DeviceName() const;
};

// A card of `ext4MiB` MiB in partition 6 (laid out by tavrix-diskpart), given
// a fresh ext4 file system by tavrix-ext4 unless `withFileSystem` is false.
[[nodiscard]] bool MakeCard(const std::string& path, std::uint32_t ext4MiB, bool withFileSystem, Card* card,
                            std::string* error);
// A sparse copy of a card image.
[[nodiscard]] bool CopyCard(const Card& from, const std::string& path, Card* card);

// e2fsck -fn: exit 0 and none of the lines by which it reports a fault it
// would fix.  `report` receives its output.
bool FileSystemClean(const Card& card, std::string* report);
// debugfs -R REQUEST on partition 6 (read-only unless `write`).
CommandResult Debugfs(const Card& card, const std::string& request, bool write = false);
// debugfs -f SCRIPT (one request per line) with writes allowed.
CommandResult DebugfsScript(const Card& card, const std::string& script);
// The bytes of an ext4 file as debugfs reads them; false when it cannot.
[[nodiscard]] bool ReadExt4File(const Card& card, const std::string& ext4Path, std::string* bytes);

std::string ReadHostFile(const std::string& path, bool* ok = nullptr);
[[nodiscard]] bool WriteHostFile(const std::string& path, const std::string& bytes);
// Deterministic bytes that differ from file to file.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

// A copy list from (source, target) pairs, each field NUL-padded.
std::string CopyList(const std::vector<std::pair<std::string, std::string>>& records);

// Partition 6 mounted read-write by the kernel while it lives, so that
// links and names are made as Linux makes them.
class KernelMount {
 public:
  KernelMount(const Card& card, const std::string& mountPoint);
  ~KernelMount();
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;
  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }

 private:
  std::string m_mountPoint;
  bool m_mounted = false;
  std::string m_why;
};

}  // namespace ext4cmd_test
