// Reading back written pieces and comparing their digests, as a pipeline:
// one thread reads the pieces back to back into a ring of buffers (one read
// at a time: the card has one position), and the caller's thread hashes
// each piece as soon as it is in.  The card is never left waiting for the
// hash, nor for a thread to be woken between two reads.  Pieces that follow
// each other on a partition are read together, up to 4 MiB a read (fewer
// commands for the card; reads this size were about a tenth faster than
// 1 MiB ones on a loop device).  The reading thread lives only inside Check
// (joined on every path); where none can be started the caller's thread
// reads and hashes in turn.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/io_buffer.h"
#include "cardprep/written_piece.h"

namespace cardprep {

class SectorDevice;

// A piece and the device (partition) it was written to.
struct PieceOnDevice {
  SectorDevice* device;
  const WrittenPiece* piece;
};

// The first piece, in the given order, that could not be read or does not
// have its digest; `found` holds its bytes when it was read.
struct ReadBackFailure {
  std::size_t index;
  bool unreadable;
  const std::uint8_t* found;
};

class ReadBackPieces {
 public:
  static constexpr std::uint32_t kReadSectors = 8192;  // 4 MiB

  // Room for the ring of buffers; false when it cannot be had.
  ReadBackPieces();
  explicit operator bool() const;

  // Reads and compares every piece (each at most kReadSectors; a longer one
  // fails as unreadable).  `settled` is called on the caller's thread for
  // each piece found the same, in order, and for none after the first
  // failure.  The failure's bytes stay here until the next Check.
  [[nodiscard]] std::optional<ReadBackFailure> Check(std::span<const PieceOnDevice> pieces,
                                                     const std::function<void(const WrittenPiece&)>& settled);

 private:
  // Enough for the reader to run ahead of the hashing, which is many times
  // faster than a card.
  static constexpr std::size_t kRing = 3;

  // Pieces [first, end), one after the other on one device: one read.
  struct Run {
    std::size_t first;
    std::size_t end;
  };

  void GroupIntoRuns();
  // Reads `run` into `slot`; the index of the first piece that cannot be
  // read (read one by one once the whole run failed), or run.end.
  [[nodiscard]] std::size_t ReadRun(const Run& run, std::uint8_t* slot) const noexcept;
  std::uint8_t* Slot(std::size_t run) const { return m_ring[run % kRing].data(); }
  std::uint8_t* BytesOf(std::size_t piece) const { return Slot(m_runOf[piece]) + m_offsetOf[piece]; }
  // The reading thread's loop: reads runs in order while a slot is free,
  // until all are read, a piece cannot be read, or the hashing stops it.
  void ReadAhead() noexcept;
  std::optional<ReadBackFailure> CheckInTurn(const std::function<void(const WrittenPiece&)>& settled);

  std::array<IoBuffer, kRing> m_ring;
  std::span<const PieceOnDevice> m_pieces;
  std::vector<Run> m_runs;
  std::vector<std::size_t> m_runOf;     // each piece's run
  std::vector<std::size_t> m_offsetOf;  // and where its bytes start in the run's slot

  // Guards what follows; `m_changed` tells either side the other moved on.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_read = 0;     // pieces read into the ring
  bool m_readFailed = false;  // piece m_read could not be read; the reader stopped
  std::size_t m_hashed = 0;   // pieces found the same (their runs' slots are free again)
  bool m_stop = false;        // the hashing found a difference: read no more
};

}  // namespace cardprep
