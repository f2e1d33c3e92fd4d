// Helpers for the tests of the disk layer, of the platform layer's drives, of
// the service's drive commands and of the partitioning tool: image files,
// external commands (the oracles), and sfdisk's JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace disk_testing {

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program (no shell) with extra environment variables; captures both
// output streams.
CommandResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A sparse file of `size` bytes (an existing one is replaced).
[[nodiscard]] bool MakeSparseFile(const std::string& path, std::uint64_t size);
[[nodiscard]] bool WriteAt(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadAt(const std::string& path, std::uint64_t offset, std::size_t size);
std::uint64_t FileSize(const std::string& path);
// Bytes that differ from sector to sector and from seed to seed.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed);
// Cuts `length` bytes at `offset` of `from` out into a new sparse file `to`,
// reading only the parts of `from` that hold data (a card image is mostly
// holes).
[[nodiscard]] bool CutOut(const std::string& from, std::uint64_t offset, std::uint64_t length, const std::string& to);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

struct SfdiskPartition {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string type;
  std::string attrs;
  std::string name;
};
struct SfdiskTable {
  std::string label;
  std::vector<SfdiskPartition> partitions;
};
// `sfdisk --json` of an image; nothing when sfdisk fails or complains on
// standard error (it exits 0 even for a corrupt GPT).
std::optional<SfdiskTable> ReadTable(const std::string& image);

// sfdisk with a script on standard input (the test's way to lay out a card).
[[nodiscard]] bool WriteTableWithSfdisk(const std::string& image, const std::string& script);

}  // namespace disk_testing
