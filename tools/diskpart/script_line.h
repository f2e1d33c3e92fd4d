// One line of a partitioning script, parsed.  Keywords are case-insensitive;
// "key = value", "key= value", "key =value" and "key=value" are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace diskpart {

enum class Verb {
  Empty,            // blank line
  SelectDisk,       // select disk N
  SelectPartition,  // select partition N
  RemoveLetter,     // remove letter = X
  Clean,            // clean
  ConvertGpt,       // convert gpt
  ConvertMbr,       // convert mbr
  CreatePrimary,    // create partition primary [size = MiB] [offset = KiB] [id = ID]
  GptAttributes,    // gpt attributes= 0xHEX
  Format,           // format FS=FAT32|FAT [label="L"] [quick]
  Assign,           // assign
  ListVolume,       // list volume
  Exit,             // exit
};

enum class FatKind { Fat32, Fat16 };

struct ScriptLine {
  Verb verb = Verb::Empty;
  bool noErr = false;
  std::int64_t number = -1;              // disk or partition number
  std::optional<std::uint64_t> sizeMiB;  // create
  std::optional<std::uint64_t> offsetKiB;
  std::optional<std::string> id;  // create: GUID (GPT) or hex type byte (MBR)
  std::uint64_t attributes = 0;   // gpt attributes
  FatKind fat = FatKind::Fat32;   // format
  std::optional<std::string> label;
};

// Parses one line (without its line break).  On failure `error` says why; the
// "noerr" flag is still reported through `noErr` so that a caller can decide.
[[nodiscard]] bool ParseScriptLine(std::string_view text, ScriptLine* line, std::string* error, bool* noErr);

}  // namespace diskpart
