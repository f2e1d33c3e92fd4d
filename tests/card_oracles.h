// Independent checks of a card image with the standard tools: sfdisk for
// the partition table, fsck.fat and minfo for FAT, e2fsck and debugfs for
// ext4, direct reads for image copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardprep::fixtures {

struct ShellResult {
  int status = -1;
  std::string out;  // standard output and error
};
ShellResult Shell(const std::string& command);
std::string Quote(const std::string& text);

struct TablePartition {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string type;
  std::string attrs;
};
struct PartitionTable {
  bool read = false;  // sfdisk read it, and said nothing on standard error
  std::string label;  // "gpt" or "dos"
  std::string id;
  std::vector<TablePartition> partitions;
};
PartitionTable ReadPartitionTable(const std::string& card);

// The two files hold the same bytes (a hole reads as zeros).  Only the parts
// that either file has data in are read, so large sparse cards compare
// quickly; *where names the first difference.
bool SameContent(const std::string& a, const std::string& b, std::string* where);

// A sparse copy of `sectors` sectors from `start`.
void CutOut(const std::string& card, std::uint64_t start, std::uint64_t sectors, const std::string& to);
// e2fsck -fn exits 0 and prints no question or complaint.
bool Ext4Clean(const std::string& image, std::string* report);
std::string DebugfsCat(const std::string& image, const std::string& path);
std::string Ext4VolumeName(const std::string& image);
bool FatClean(const std::string& image, std::string* report);
std::string FatLabel(const std::string& card, std::uint64_t startSector);

// The data of a (sparse) file as a digest of its allocated extents, their
// offsets and bytes: a write anywhere, also into a hole, changes it.  0 when
// the file cannot be read.
std::uint64_t CardFingerprint(const std::string& path);

// True when `line` is `prefix`, a decimal number (perhaps negative), then
// `suffix`; the number goes to *value.
bool ParseNumberLine(const std::string& line, const std::string& prefix, const std::string& suffix, long long* value);

}  // namespace cardprep::fixtures
