// A listing that names each entry's kind.  A client sets kListKindsFlag in
// the argument of ListFiles or ListFilesAndDirs; a service that knows it
// writes the listing as below and answers with the one payload byte
// kListKindsAnswer.  A service that does not ignores the bit and answers
// without payload: its listing is the plain one, a path and a LF per entry.
//
// Each entry is its kind letter, its path and a NUL; a symbolic link's entry
// is followed by the link's target and a NUL.  A name holds neither a NUL
// nor a "/", so every byte else (a new line too) stays part of the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

inline constexpr std::uint32_t kListKindsFlag = 0x00400000u;
inline constexpr std::uint8_t kListKindsAnswer = 1;

enum class EntryKind : char {
  File = 'f',
  Directory = 'd',
  SymbolicLink = 'l',
  CharDevice = 'c',
  BlockDevice = 'b',
  Fifo = 'p',
  Socket = 's',
  Unknown = '?',
};

// "file", "dir", "symlink", ...: the names a client shows.
[[nodiscard]] constexpr const char* EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Directory: return "dir";
    case EntryKind::SymbolicLink: return "symlink";
    case EntryKind::CharDevice: return "chardev";
    case EntryKind::BlockDevice: return "blockdev";
    case EntryKind::Fifo: return "fifo";
    case EntryKind::Socket: return "socket";
    case EntryKind::Unknown: return "unknown";
  }
  return "unknown";
}

struct ListedEntry {
  EntryKind kind = EntryKind::Unknown;
  std::string path;
  std::string linkTarget;  // symbolic links only
};

// The entries of a listing with kinds; false when it ends inside an entry
// or names an unknown kind (entries read so far are kept).
[[nodiscard]] inline bool DecodeListingWithKinds(std::string_view bytes, std::vector<ListedEntry>* entries) {
  const auto field = [&bytes](std::string* into) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return false;
    into->assign(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    return true;
  };
  while (!bytes.empty()) {
    ListedEntry entry;
    const char letter = bytes.front();
    bytes.remove_prefix(1);
    switch (letter) {
      case 'f': case 'd': case 'l': case 'c': case 'b': case 'p': case 's': case '?':
        entry.kind = static_cast<EntryKind>(letter);
        break;
      default: return false;
    }
    if (!field(&entry.path)) return false;
    if (entry.kind == EntryKind::SymbolicLink && !field(&entry.linkTarget)) return false;
    entries->push_back(std::move(entry));
  }
  return true;
}
