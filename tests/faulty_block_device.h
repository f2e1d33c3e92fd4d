// A kit block device whose sector I/O is watched on its way to the device and
// fails on demand, dies at a flush with what it had not flushed yet known, or
// lies about writes (drops or changes them and reports success): the one
// stand-in for a failing card or image in the tests of the kit's users and of
// the file-system creator.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "ext4kit/ext4.h"

namespace tavrix::testing {

class FaultyBlockDevice {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  FaultyBlockDevice() = default;
  ~FaultyBlockDevice();
  FaultyBlockDevice(const FaultyBlockDevice&) = default;
  FaultyBlockDevice& operator=(const FaultyBlockDevice&) = default;

  // Puts this object between the kit and `device`'s own read, write and
  // flush callbacks, for as long as both live (later changes to the
  // callbacks, such as a new InitBlockDevice, take it out again).  Once this
  // object is gone, a device that still has it in place fails its I/O.
  void Install(ext4_blockdev_iface& device);

  // Every write from now on fails.
  void FailWritesFromNow() { failWriteFrom = writes; }

  // Counted calls, the failing ones included (none once the device died).
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  std::uint64_t flushes = 0;
  // This call (0-based) and every later one fails with EIO.
  std::uint64_t failWriteFrom = kNever;
  std::uint64_t failReadFrom = kNever;
  // The writes it picks fail with EIO (the device lives on).
  std::function<bool(std::uint64_t sector, std::uint32_t count, const std::uint8_t* data)> failWriteIf;
  // This flush (0-based) fails and the device dies: every later write and
  // flush fails too (reads still work, for the test to look).
  std::uint64_t dieAtFlush = kNever;
  bool dead = false;
  // The first sector of every write that went through, in order.
  std::vector<std::uint64_t> writtenSectors;
  // A device that lies: the writes `lieAbout` picks (every write when it is
  // empty) are dropped, or reach the device with the byte at `flipOffset`
  // of the write inverted, and are reported as done either way.
  enum class Lie { None, DropWrite, FlipByte };
  Lie lie = Lie::None;
  std::function<bool(std::uint64_t sector, std::uint32_t count, const std::uint8_t* data)> lieAbout;
  std::size_t flipOffset = 0;
  std::uint64_t liesTold = 0;

  // Sees every write that goes through, before the device does.
  std::function<void(std::uint64_t sector, std::uint32_t count, const std::uint8_t* data)> onWrite;

  // With keepUnflushed, every write since the last good flush, with what it
  // overwrote: undone in reverse order, they give the medium as a power cut
  // would leave it.
  struct Unflushed {
    std::uint64_t sector;
    std::vector<std::uint8_t> before;
  };
  bool keepUnflushed = false;
  std::vector<Unflushed> unflushed;
};

}  // namespace tavrix::testing
