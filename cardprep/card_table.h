// The card's partition table as it lies on the card, read without the
// system's help: the protective MBR and the GPT (header and entry checksums
// checked), or a plain MBR.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cardprep/card_reader.h"
#include "protocol/card_check_report.h"

namespace cardprep {

struct TableEntry {
  int number = 0;  // 1-based, as the table counts
  std::array<std::uint8_t, 16> type{};
  std::uint8_t mbrType = 0;  // the type byte of an MBR entry
  std::uint64_t first = 0;   // first and last sector, inclusive
  std::uint64_t last = 0;
  std::uint64_t attributes = 0;
  std::uint64_t Sectors() const { return last - first + 1; }
};

struct CardTable {
  TableKind kind = TableKind::None;
  bool readable = true;        // the table's sectors could be read
  bool checksumsValid = true;  // the GPT header and entries carry their CRC-32s
  std::uint64_t lastUsable = 0;
  // The entries in use, by number.
  std::vector<TableEntry> entries;
  const TableEntry* Find(int number) const;
};

[[nodiscard]] CardTable ReadCardTable(CardReader& card);

// CRC-32 (IEEE 802.3) as GPT uses it.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t size);

}  // namespace cardprep
