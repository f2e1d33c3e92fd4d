// The first sector of each boot copy carries the signature by which the
// controller takes the copy for bootable.  A full format spoils the three
// before it writes anything else to the card and writes them after every
// other region is on the card: a format cut short leaves a card that is
// plainly not bootable, never one that boots an old or half-written copy
// beside a new table, FAT and data partition.
#pragma once

#include <cstdint>

#include "core/io_buffer.h"
#include "core/result.h"

namespace cardprep {

struct Card;

inline constexpr std::uint32_t kBootCopies = 3;

class BootSignatures {
 public:
  // Partition 2 of the card's drive, `lengthSectors` from card sector `startSector`;
  // the copies start at its thirds.
  BootSignatures(Card& card, std::uint32_t startSector, std::uint32_t lengthSectors);

  std::uint32_t SlotSectors() const { return m_lengthSectors / kBootCopies; }

  // Zeroes each copy's first sector and flushes the card.
  [[nodiscard]] Status Spoil();
  // Keeps the image's first sector (512 bytes at `sector`; zeros for an
  // empty image, nullptr) for Write.
  [[nodiscard]] Status Hold(const std::uint8_t* sector);
  // Writes the kept sector at each copy's start and flushes the card; with
  // `readBack`, reads the three back and compares them.
  [[nodiscard]] Status Write(bool readBack);

 private:
  [[nodiscard]] Status WriteEach(const std::uint8_t* sector);

  Card& m_card;
  std::uint32_t m_startSector;
  std::uint32_t m_lengthSectors;
  IoBuffer m_held;
};

}  // namespace cardprep
