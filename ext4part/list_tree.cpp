// ListTree: writes the paths below a directory of the mounted file system
// into a host file, one per line, depth first.
#include <array>
#include <cstring>
#include <string>

#include "ext4part/ext4_commands.h"
#include "protocol/listing_kinds.h"

namespace {

// A directory path plus one name, then room for the LF (or the "/" of a
// directory about to be entered) and the NUL.
constexpr std::size_t kLineMax = 256;
constexpr std::int32_t kDepthLimit = 200;

class DepthGuard {
 public:
  explicit DepthGuard(std::int32_t& depth) : m_depth(depth) { ++m_depth; }
  ~DepthGuard() { --m_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::int32_t& m_depth;
};

class OpenDirectory {
 public:
  explicit OpenDirectory(const char* path) : m_open(ext4_dir_open(&m_dir, path) == EXT4_ERR_OK) {}
  ~OpenDirectory() {
    if (m_open) ext4_dir_close(&m_dir);
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  bool IsOpen() const { return m_open; }
  const ext4_direntry* Next() { return ext4_dir_entry_next(&m_dir); }

 private:
  ext4_dir m_dir{};
  bool m_open;
};

[[nodiscard]] bool WriteLine(platform::Handle file, const char* line, std::size_t size) {
  std::uint32_t done = 0;
  return platform::Write(file, line, static_cast<std::uint32_t>(size), &done) && done == size;
}

EntryKind KindOfEntry(std::uint8_t inodeType) {
  switch (inodeType) {
    case EXT4_DE_REG_FILE: return EntryKind::File;
    case EXT4_DE_DIR: return EntryKind::Directory;
    case EXT4_DE_SYMLINK: return EntryKind::SymbolicLink;
    case EXT4_DE_CHRDEV: return EntryKind::CharDevice;
    case EXT4_DE_BLKDEV: return EntryKind::BlockDevice;
    case EXT4_DE_FIFO: return EntryKind::Fifo;
    case EXT4_DE_SOCK: return EntryKind::Socket;
    default: return EntryKind::Unknown;
  }
}

// The entry with its kind: letter, path and NUL, a link's target and NUL.
// A target that cannot be read is listed empty: the link is still there.
[[nodiscard]] bool WriteEntryWithKind(platform::Handle file, EntryKind kind, const char* path, std::size_t size) {
  std::string entry(1, static_cast<char>(kind));
  entry.append(path, size);
  entry += '\0';
  if (kind == EntryKind::SymbolicLink) {
    std::array<char, 4096> target{};
    std::size_t got = 0;
    if (ext4_readlink(path, target.data(), target.size(), &got) != EXT4_ERR_OK) got = 0;
    entry.append(target.data(), got);
    entry += '\0';
  }
  return WriteLine(file, entry.data(), entry.size());
}

}  // namespace

Status Ext4Commands::ListTree(platform::Handle file, const char* dirPath, bool withDirs, bool* writeFailed,
                              bool withKinds) {
  if (m_nTreeDepth > kDepthLimit) return Fail(ERR_LIST, "EXT:Error in tree\n");
  DepthGuard depth(m_nTreeDepth);

  // A directory whose own line filled the buffer arrives with its "/" as
  // byte 257; none of its entries fits, and each is skipped below.
  const std::size_t dirLength = std::strlen(dirPath);
  // Neither of these has a line of its own: the walk just ends early.
  if (dirLength > kLineMax + 1) return Failure{ERR_LIST, ""};

  OpenDirectory dir(dirPath);
  if (!dir.IsOpen()) return Failure{ERR_LIST, ""};

  std::array<char, kLineMax + 2> line{};
  std::memcpy(line.data(), dirPath, dirLength);
  while (const ext4_direntry* entry = dir.Next()) {
    if (entry->name[0] == '.' || entry->name[0] == '\0') continue;

    const std::size_t nameLength = entry->name_length;
    const std::size_t n = dirLength + nameLength;
    if (n > kLineMax) {
      Sink().Log("EXT:Path too long, skipped %s%.*s\n", dirPath, static_cast<int>(nameLength),
                 reinterpret_cast<const char*>(entry->name));
      continue;
    }
    std::memcpy(line.data() + dirLength, entry->name, nameLength);
    line[n + 1] = '\0';

    const bool isDirectory = entry->inode_type == EXT4_DE_DIR;
    if (withDirs || !isDirectory) {
      bool written = false;
      if (withKinds) {
        line[n] = '\0';
        written = WriteEntryWithKind(file, KindOfEntry(entry->inode_type), line.data(), n);
      } else {
        line[n] = '\n';
        written = WriteLine(file, line.data(), n + 1);
      }
      if (!written && writeFailed != nullptr) *writeFailed = true;
    }
    if (isDirectory) {
      line[n] = '/';
      TRY(ListTree(file, line.data(), withDirs, writeFailed, withKinds));
    }
  }
  return Ok();
}
