// The card check's report in words and as JSON, the same in the service's
// log lines, the client and the card-image tool.
#pragma once

#include <string>
#include <vector>

#include "protocol/card_check_report.h"
#include "protocol/json_text.h"

namespace card_check_text {

inline std::string Number(std::uint64_t n) { return std::to_string(n); }

inline std::string Where(const CheckPart& part) {
  return "copy " + Number(part.copy) + " differs at sector " + Number(part.sector);
}

inline std::string TableLine(const CardCheckReport& r) {
  std::string text = "partition table: ";
  switch (r.table.state) {
    case CheckState::Unreadable: return text + "cannot be read";
    case CheckState::Missing: return text + "none";
    case CheckState::Ok: return text + "GPT, the full format's layout (" + Number(r.partitions) + " partitions)";
    default: break;
  }
  if (r.tableKind == TableKind::Mbr) return text + "MBR, not the full format's GPT layout";
  if (r.table.copy == 0) return text + "GPT, damaged (its header or entries fail their checksums)";
  return text + "GPT, partition " + Number(r.table.copy) + " is not as the full format makes it";
}

inline std::string FatLine(const CardCheckReport& r) {
  std::string text = "FAT partition 1: ";
  switch (r.fat.state) {
    case CheckState::Ok: return text + "boot sector valid";
    case CheckState::Invalid: return text + "no valid FAT boot sector";
    case CheckState::Missing: return text + "missing";
    default: return text + "cannot be read";
  }
}

inline std::string CopiesText(const CheckPart& part, const char* partitionMissing) {
  switch (part.state) {
    case CheckState::Ok: return "copies equal";
    case CheckState::Differs: return Where(part) + " from the other copies";
    case CheckState::Missing: return partitionMissing;
    case CheckState::Unreadable:
      return "copy " + Number(part.copy) + " cannot be read at sector " + Number(part.sector);
    default: return std::string(StateName(part.state));
  }
}

inline std::string ImageText(const CheckPart& part, const char* option) {
  switch (part.state) {
    case CheckState::NotCompared: return std::string("not compared (no ") + option + " given)";
    case CheckState::Ok: return "every copy holds it";
    case CheckState::Differs: return Where(part) + " from it";
    case CheckState::Missing: return "its partition is missing";
    default: return std::string(StateName(part.state));
  }
}

inline std::string Signatures(std::uint8_t mask) {
  std::string slots;
  for (int k = 0; k < 3; ++k) {
    if ((mask & (1u << k)) != 0) slots += (slots.empty() ? "" : " ") + Number(static_cast<std::uint64_t>(k + 1));
  }
  return slots.empty() ? "signature in no slot"
                       : "signature in slot" + std::string((mask & (mask - 1)) != 0 ? "s " : " ") + slots;
}

inline std::string ExtraLine(const CardCheckReport& r) {
  std::string text = "extra image: ";
  switch (r.extra.state) {
    case CheckState::NotInLayout: return text + "none (six-partition layout)";
    case CheckState::NotCompared: return text + "partition 7, not compared (no --extra given)";
    case CheckState::Ok: return text + "partition 7 holds it";
    case CheckState::Differs: return text + "partition 7 differs from it at sector " + Number(r.extra.sector);
    case CheckState::Missing: return text + "the card has no partition 7 to hold it";
    default: return text + "partition 7 cannot be read at sector " + Number(r.extra.sector);
  }
}

inline std::string Ext4Line(const CardCheckReport& r) {
  std::string text = "ext4 data partition 6: ";
  switch (r.ext4.state) {
    case CheckState::Ok: return text + "clean";
    case CheckState::NeedsRecovery:
      return text + "needs recovery (its journal holds transactions not yet replayed; the check replays nothing)";
    case CheckState::Invalid:
      return text + "errors (recorded in its superblock, not unmounted cleanly, or its tree does not read)";
    case CheckState::Missing: return text + "no ext4 file system";
    default: return text + "cannot be read";
  }
}

// One line per part, and the verdict last.
inline std::vector<std::string> Lines(const CardCheckReport& r) {
  return {TableLine(r),
          FatLine(r),
          "boot copies: " + Signatures(r.bootSignatures) + "; " + CopiesText(r.bootCopies, "no boot partition 2"),
          "boot image: " + ImageText(r.bootImage, "--boot"),
          "root copies: " + CopiesText(r.rootCopies, "partitions 3 to 5 missing"),
          "root image: " + ImageText(r.rootImage, "--rootfs"),
          ExtraLine(r),
          Ext4Line(r),
          "verdict: " + std::string(VerdictName(r.verdict))};
}

inline std::string JsonName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return "\"" + out + "\"";
}

inline std::string JsonPart(const CheckPart& part, bool located) {
  std::string json = "{\"state\":" + JsonName(StateName(part.state));
  if (located) {
    const bool where = part.state == CheckState::Differs || part.state == CheckState::Unreadable;
    json += ",\"copy\":" + (where ? Number(part.copy) : std::string("null"));
    json += ",\"sector\":" + (where ? Number(part.sector) : std::string("null"));
  }
  return json + "}";
}

inline std::string Ext4JsonState(CheckState state) {
  switch (state) {
    case CheckState::Ok: return "\"clean\"";
    case CheckState::Invalid: return "\"errors\"";
    default: return JsonName(StateName(state));
  }
}

// One object (no line end).
inline std::string Json(const CardCheckReport& r) {
  std::string signatures;
  for (int k = 0; k < 3; ++k) {
    if ((r.bootSignatures & (1u << k)) != 0) signatures += (signatures.empty() ? "" : ",") + Number(k + 1u);
  }
  const bool tableOff = r.table.state == CheckState::Invalid && r.table.copy != 0;
  return "{\"verdict\":" + JsonName(VerdictName(r.verdict)) + ",\"card_sectors\":" + Number(r.cardSectors) +
         ",\"table\":{\"kind\":" + JsonName(TableKindName(r.tableKind)) + ",\"partitions\":" + Number(r.partitions) +
         ",\"state\":" + JsonName(StateName(r.table.state)) +
         ",\"partition_not_as_made\":" + (tableOff ? Number(r.table.copy) : std::string("null")) + "}" +
         ",\"fat\":" + JsonPart(r.fat, false) + ",\"boot\":{\"signatures\":[" + signatures +
         "],\"copies\":" + JsonPart(r.bootCopies, true) + ",\"image\":" + JsonPart(r.bootImage, true) +
         "},\"root\":{\"copies\":" + JsonPart(r.rootCopies, true) + ",\"image\":" + JsonPart(r.rootImage, true) +
         "},\"extra\":" + JsonPart(r.extra, true) + ",\"ext4\":{\"state\":" + Ext4JsonState(r.ext4.state) + "}}";
}

}  // namespace card_check_text
