#include "cardprep/card_table.h"

#include <algorithm>
#include <cstring>

#include "core/io_buffer.h"
#include "protocol/le.h"

namespace cardprep {
namespace {

constexpr std::size_t kMbrEntries = 446;
constexpr std::uint8_t kProtectiveType = 0xEE;
// The format's tables hold 128 entries of 128 bytes; a larger array is
// taken up to this many bytes.
constexpr std::uint64_t kMaxEntryBytes = 128 * 512;

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

CardTable FromMbr(const std::uint8_t* mbr) {
  CardTable table;
  table.kind = TableKind::Mbr;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr + kMbrEntries + 16 * i;
    const std::uint32_t first = le::Get32(e, 8), count = le::Get32(e, 12);
    if (e[4] == 0 || count == 0) continue;
    TableEntry entry;
    entry.number = i + 1;
    entry.mbrType = e[4];
    entry.first = first;
    entry.last = std::uint64_t{first} + count - 1;
    table.entries.push_back(entry);
  }
  return table;
}

void ReadGptEntries(CardReader& card, const std::uint8_t* header, CardTable* table) {
  const std::uint64_t entriesAt = le::Get64(header, 72);
  const std::uint32_t count = le::Get32(header, 80);
  const std::uint32_t entrySize = le::Get32(header, 84);
  if (entrySize < 128 || entrySize % 8 != 0 || std::uint64_t{count} * entrySize > kMaxEntryBytes) {
    table->checksumsValid = false;
    return;
  }
  const std::uint64_t bytes = std::uint64_t{count} * entrySize;
  IoBuffer entries(RoundUpToSector(bytes) == 0 ? kSectorSize : RoundUpToSector(bytes));
  if (!entries || !card.Read(entriesAt, static_cast<std::uint32_t>(entries.size() / kSectorSize), entries.data())) {
    table->readable = false;
    return;
  }
  if (Crc32(entries.data(), bytes) != le::Get32(header, 88)) table->checksumsValid = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries.data() + std::size_t{i} * entrySize;
    if (AllZero(e, 16)) continue;
    TableEntry entry;
    entry.number = static_cast<int>(i) + 1;
    std::memcpy(entry.type.data(), e, 16);
    entry.first = le::Get64(e, 32);
    entry.last = le::Get64(e, 40);
    entry.attributes = le::Get64(e, 48);
    if (entry.last < entry.first) {
      table->checksumsValid = false;
      continue;
    }
    table->entries.push_back(entry);
  }
}

}  // namespace

const TableEntry* CardTable::Find(int number) const {
  for (const TableEntry& entry : entries) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

CardTable ReadCardTable(CardReader& card) {
  CardTable table;
  IoBuffer head(2 * kSectorSize);
  if (!head || card.Sectors() < 2 || !card.Read(0, 2, head.data())) {
    table.readable = false;
    return table;
  }
  const std::uint8_t* mbr = head.data();
  const std::uint8_t* header = head.data() + kSectorSize;
  const bool mbrSigned = mbr[510] == 0x55 && mbr[511] == 0xAA;
  const bool protective = mbrSigned && mbr[kMbrEntries + 4] == kProtectiveType;
  if (std::memcmp(header, "EFI PART", 8) != 0) {
    // A protective MBR without its GPT is a GPT card whose table is gone.
    if (protective) {
      table.kind = TableKind::Gpt;
      table.checksumsValid = false;
      return table;
    }
    return mbrSigned ? FromMbr(mbr) : table;
  }
  table.kind = TableKind::Gpt;
  const std::uint32_t headerSize = le::Get32(header, 12);
  if (headerSize < 92 || headerSize > kSectorSize) {
    table.checksumsValid = false;
    return table;
  }
  std::array<std::uint8_t, kSectorSize> copy{};
  std::memcpy(copy.data(), header, headerSize);
  le::Put32(copy.data(), 16, 0);
  if (Crc32(copy.data(), headerSize) != le::Get32(header, 16) || !protective) table.checksumsValid = false;
  table.lastUsable = le::Get64(header, 48);
  ReadGptEntries(card, header, &table);
  return table;
}

}  // namespace cardprep
