// The card check: how a client asks for it and the report record that
// answers it.  The check is ListFiles with kCheckCardFlag in its argument
// (ListFiles reads no argument bit, and every other code may end the
// service); its payload is three NUL-terminated UTF-8 paths in a row: the
// boot, root and extra image to compare the card with, each empty when not
// given.  A check that ran answers with the record below, whatever it found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/le.h"

// Bit 23 of a ListFiles argument: check the open card instead of listing it.
inline constexpr std::uint32_t kCheckCardFlag = kVerifyFlag;

enum class CheckVerdict : std::uint8_t {
  Complete = 0,    // every part as a finished full format leaves it
  Incomplete = 1,  // a format that did not finish: no (or not every) boot signature, or a journal to replay
  Damaged = 2,     // the boot signatures are there, but something else is wrong
};

// What the check found in one part of the card.
enum class CheckState : std::uint8_t {
  Ok = 0,             // as the format leaves it
  NotCompared = 1,    // no image was given to compare with
  Missing = 2,        // the card has no such part: no table, no partition, no file system
  Unreadable = 3,     // the card would not give the part's bytes
  Invalid = 4,        // not what the format makes: another layout, a FAT boot sector that is not one, ext4 errors
  Differs = 5,        // copies differ from each other or from the image (`copy` and `sector` say where)
  NeedsRecovery = 6,  // ext4 only: its journal holds transactions not yet replayed (the check never replays)
  NotInLayout = 7,    // extra image only: the card has the six-partition layout
};

// One part: its state and, for a difference, the copy (1 to 3) that differs
// first and the first differing sector, counted from the partition's start.
// For the table, `copy` is the first partition that is not as the layout
// makes it.
struct CheckPart {
  CheckState state = CheckState::NotCompared;
  std::uint8_t copy = 0;
  std::uint64_t sector = 0;
  friend bool operator==(const CheckPart&, const CheckPart&) = default;
};

enum class TableKind : std::uint8_t { None = 0, Mbr = 1, Gpt = 2 };

struct CardCheckReport {
  CheckVerdict verdict = CheckVerdict::Damaged;
  TableKind tableKind = TableKind::None;
  std::uint8_t partitions = 0;      // entries in use in the table
  std::uint8_t bootSignatures = 0;  // bit k: boot slot k + 1 starts with ED FE ED FE
  std::uint64_t cardSectors = 0;
  CheckPart table;
  CheckPart fat;
  CheckPart bootCopies;  // the three slots compared with each other
  CheckPart bootImage;   // each slot compared with the given boot image
  CheckPart rootCopies;  // partitions 3 to 5 compared with each other
  CheckPart rootImage;   // each root copy compared with the given root image
  CheckPart extra;       // partition 7 compared with the given extra image
  CheckPart ext4;        // the data partition's file system
  friend bool operator==(const CardCheckReport&, const CardCheckReport&) = default;
};

inline constexpr std::size_t kCheckPartSize = 12;
inline constexpr std::size_t kCheckPartsOffset = 12;
inline constexpr std::size_t kCheckPartCount = 8;
inline constexpr std::size_t kCardCheckReportSize = kCheckPartsOffset + kCheckPartCount * kCheckPartSize;
static_assert(kCardCheckReportSize <= kPayloadCapacity);

namespace card_check_detail {

inline std::array<CheckPart CardCheckReport::*, kCheckPartCount> PartsInOrder() {
  return {&CardCheckReport::table,     &CardCheckReport::fat,        &CardCheckReport::bootCopies,
          &CardCheckReport::bootImage, &CardCheckReport::rootCopies, &CardCheckReport::rootImage,
          &CardCheckReport::extra,     &CardCheckReport::ext4};
}

}  // namespace card_check_detail

// Byte 0 verdict, 1 table kind, 2 partitions, 3 boot signatures, 4..11 card
// sectors, then eight parts of 12 bytes (state, copy, two zero bytes, the
// sector as 64 bits) in the order of the struct.
inline void EncodeCardCheckReport(const CardCheckReport& report, std::span<std::uint8_t, kCardCheckReportSize> out) {
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(report.verdict);
  p[1] = static_cast<std::uint8_t>(report.tableKind);
  p[2] = report.partitions;
  p[3] = report.bootSignatures;
  le::Put64(p, 4, report.cardSectors);
  std::size_t at = kCheckPartsOffset;
  for (const auto member : card_check_detail::PartsInOrder()) {
    const CheckPart& part = report.*member;
    p[at] = static_cast<std::uint8_t>(part.state);
    p[at + 1] = part.copy;
    le::Put16(p, at + 2, 0);
    le::Put64(p, at + 4, part.sector);
    at += kCheckPartSize;
  }
}

// Nothing when the bytes are too few, or a code is none this side knows.
inline std::optional<CardCheckReport> DecodeCardCheckReport(std::span<const std::uint8_t> in) {
  if (in.size() < kCardCheckReportSize) return std::nullopt;
  const std::uint8_t* p = in.data();
  if (p[0] > static_cast<std::uint8_t>(CheckVerdict::Damaged) || p[1] > static_cast<std::uint8_t>(TableKind::Gpt)) {
    return std::nullopt;
  }
  CardCheckReport report;
  report.verdict = static_cast<CheckVerdict>(p[0]);
  report.tableKind = static_cast<TableKind>(p[1]);
  report.partitions = p[2];
  report.bootSignatures = p[3];
  report.cardSectors = le::Get64(p, 4);
  std::size_t at = kCheckPartsOffset;
  for (const auto member : card_check_detail::PartsInOrder()) {
    if (p[at] > static_cast<std::uint8_t>(CheckState::NotInLayout)) return std::nullopt;
    CheckPart& part = report.*member;
    part.state = static_cast<CheckState>(p[at]);
    part.copy = p[at + 1];
    part.sector = le::Get64(p, at + 4);
    at += kCheckPartSize;
  }
  return report;
}

inline constexpr std::string_view VerdictName(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::Complete: return "complete";
    case CheckVerdict::Incomplete: return "incomplete";
    case CheckVerdict::Damaged: return "damaged";
  }
  return "unknown";
}

inline constexpr std::string_view StateName(CheckState state) {
  switch (state) {
    case CheckState::Ok: return "ok";
    case CheckState::NotCompared: return "not compared";
    case CheckState::Missing: return "missing";
    case CheckState::Unreadable: return "unreadable";
    case CheckState::Invalid: return "invalid";
    case CheckState::Differs: return "differs";
    case CheckState::NeedsRecovery: return "needs recovery";
    case CheckState::NotInLayout: return "not in layout";
  }
  return "unknown";
}

inline constexpr std::string_view TableKindName(TableKind kind) {
  switch (kind) {
    case TableKind::None: return "none";
    case TableKind::Mbr: return "mbr";
    case TableKind::Gpt: return "gpt";
  }
  return "unknown";
}
