// Helpers for the ext4 partition tests: temporary image files, partitions
// bound to them, and the e2fsprogs oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ext4part/card_mkfs.h"
#include "ext4part/ext3_partition.h"
#include "ext4part/ext4_commands.h"
#include "tests/recording_progress.h"

namespace ext4test {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kGiB = 1ull << 30;

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A sparse file of `size` bytes (replacing one that exists).
void MakeSparseFile(const std::string& path, std::uint64_t size);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::string& path);
std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset, std::size_t count);
void WriteBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> Pattern(std::size_t count, std::uint32_t seed);

struct CommandResult {
  int status = -1;     // exit code, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};
// Runs a command line through the shell.
CommandResult RunCommand(const std::string& command);
// Single-quoted for the shell.
std::string Quote(const std::string& text);

// e2fsck -fn finds nothing: exit 0 and none of the lines that it prints
// (with exit 0) for wrong counts.
::testing::AssertionResult E2fsckClean(const std::string& image);

// A partition bound to `length` bytes of `image` from `offset` on (the rest
// of the file when length is 0), its block device initialised.
std::unique_ptr<CExt3Partition> OpenPartition(const std::string& image, std::uint64_t offset = 0,
                                              std::uint64_t length = 0);

// A fresh file system on a new sparse image of `size` bytes: 0, or the
// number the failed creation gave.
// 0 after a creation that worked, else the number of what failed.
[[nodiscard]] inline std::int32_t CreationNumber(const Status& made) { return made ? 0 : made.failure().cause; }
[[nodiscard]] std::int32_t CreateImage(const std::string& image, std::uint64_t size, bool withJournal = true);

// Log lines and progress positions a partition reported.
using tavrix::testing::RecordingProgress;
using tavrix::testing::Told;

}  // namespace ext4test
