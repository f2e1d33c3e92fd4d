// The state of one script run: the selected disk (a drive-table entry that
// is a removable medium) and the selected partition, and what each command
// does to them.  Partition tables are written with libfdisk after every
// command that changes them, as the system's tool does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/diskpart/script_line.h"

namespace diskpart {

class Session {
 public:
  // Each returns false with `error` set when the command cannot be carried out.
  [[nodiscard]] bool SelectDisk(std::int64_t number, std::string* error);
  [[nodiscard]] bool SelectPartition(std::int64_t number, std::string* error);
  [[nodiscard]] bool Clean(std::string* error);
  [[nodiscard]] bool Convert(bool gpt, std::string* error);
  [[nodiscard]] bool CreatePrimary(const ScriptLine& line, std::string* error);
  [[nodiscard]] bool SetGptAttributes(std::uint64_t attributes, std::string* error);
  [[nodiscard]] bool Format(FatKind kind, const std::optional<std::string>& label, std::string* error);
  void ListVolume(std::FILE* out);

 private:
  [[nodiscard]] bool NeedDisk(std::string* error) const;
  [[nodiscard]] bool NeedPartition(std::string* error) const;

  std::string m_path;
  bool m_blockDevice = false;
  int m_partition = 0;  // 1-based; 0 when none is selected
};

}  // namespace diskpart
