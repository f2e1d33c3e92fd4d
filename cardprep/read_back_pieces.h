// Reading back written pieces and comparing their digests on two threads:
// each takes the next piece, reads it (one read at a time: the card has one
// position) and digests it while the other reads, so that reading and hashing
// overlap and the bytes are hashed by the core that just read them.  The
// second thread lives only inside Check (joined on every path); where none
// can be started the caller's thread does all the work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "cardprep/io_buffer.h"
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
  // Room for a piece of a chunk per thread; false when it cannot be had.
  ReadBackPieces();
  explicit operator bool() const { return m_buffers[0] && m_buffers[1]; }

  // Reads and compares every piece.  `settled` is called on the caller's
  // thread for each piece found the same, in order, and for none after the
  // first failure.  The failure's bytes stay here until the next Check.
  [[nodiscard]] std::optional<ReadBackFailure> Check(std::span<const PieceOnDevice> pieces,
                                                     const std::function<void(const WrittenPiece&)>& settled);

 private:
  enum class Outcome : std::uint8_t { Pending, Same, Different, Unreadable };
  struct Result {
    Outcome outcome = Outcome::Pending;
    std::uint8_t worker = 0;  // whose buffer holds the bytes
  };

  // Takes the next piece and checks it in `worker`'s buffer; false when none
  // was left or it failed (the worker then stops, keeping the bytes).
  bool TakeOne(std::size_t worker) noexcept;
  Outcome ReadAndCompare(const PieceOnDevice& item, std::uint8_t* buffer) noexcept;
  void PassOnSettled(const std::function<void(const WrittenPiece&)>& settled);

  std::array<IoBuffer, 2> m_buffers;
  // One read at a time.
  std::mutex m_deviceMutex;
  // Guards what follows.
  std::mutex m_mutex;
  std::span<const PieceOnDevice> m_pieces;
  std::vector<Result> m_results;
  std::size_t m_next = 0;      // the next piece to take
  std::size_t m_stopAt = 0;    // nothing past the first failure found so far is taken
  std::size_t m_passedOn = 0;  // pieces handed to `settled`
};

}  // namespace cardprep
