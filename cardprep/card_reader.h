// The card's bytes as the card check reads them: the service's open drive,
// or a card image or block device that a tool opened for reading.  The
// check has no way to write through it.
#pragma once

#include <cstdint>
#include <string>

#include "disk/partition.h"
#include "platform/platform.h"

namespace cardprep {

class CardReader {
 public:
  virtual ~CardReader() = default;
  // The card's length in 512-byte sectors.
  virtual std::uint64_t Sectors() const = 0;
  // `count` sectors from card sector `sector` into `into` (4096-byte
  // aligned, count * 512 bytes); false when the card does not give them.
  [[nodiscard]] virtual bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* into) = 0;
};

// The whole of the card's drive, through a partition bound to layout entry 0.
class DriveCardReader final : public CardReader {
 public:
  // IsOpen false when the drive is not open.
  explicit DriveCardReader(CPhysicalDrive& drive);
  bool IsOpen() const { return m_bound && m_whole.IsOpen(); }
  std::uint64_t Sectors() const override { return m_whole.m_nLength / kSectorSize; }
  [[nodiscard]] bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* into) override;

 private:
  CPartition m_whole;
  bool m_bound = false;
};

// A card image or block device opened for reading only; the reader owns
// the handle.
class HostCardReader final : public CardReader {
 public:
  HostCardReader(platform::Handle file, std::uint64_t bytes) : m_file(file), m_sectors(bytes / kSectorSize) {}
  ~HostCardReader() override;
  HostCardReader(const HostCardReader&) = delete;
  HostCardReader& operator=(const HostCardReader&) = delete;
  std::uint64_t Sectors() const override { return m_sectors; }
  [[nodiscard]] bool Read(std::uint64_t sector, std::uint32_t count, std::uint8_t* into) override;

 private:
  platform::Handle m_file;
  std::uint64_t m_sectors;
};

}  // namespace cardprep
