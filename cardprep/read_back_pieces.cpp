#include "cardprep/read_back_pieces.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "cardprep/ext4_copy.h"

namespace cardprep {

ReadBackPieces::ReadBackPieces() : m_buffers{IoBuffer(kChunkBytes), IoBuffer(kChunkBytes)} {}

std::optional<ReadBackFailure> ReadBackPieces::Check(std::span<const PieceOnDevice> pieces,
                                                     const std::function<void(const WrittenPiece&)>& settled) {
  if (pieces.empty()) return std::nullopt;
  m_pieces = pieces;
  m_results.assign(pieces.size(), Result{});
  m_next = 0;
  m_stopAt = pieces.size();
  m_passedOn = 0;
  {
    // Joined when it goes out of scope, on every path.
    std::jthread helper;
    try {
      helper = std::jthread([this] {
        while (TakeOne(1)) {
        }
      });
    } catch (const std::system_error&) {
      // No second thread: this one does it all.
    }
    // This thread works too, and passes on what is settled as it goes.
    while (TakeOne(0)) PassOnSettled(settled);
  }
  PassOnSettled(settled);
  if (m_passedOn == pieces.size()) return std::nullopt;
  // Every piece before the first failure is settled, and a worker stops at
  // its first failure: the earliest one's bytes are still in its buffer.
  const Result& failure = m_results[m_passedOn];
  return ReadBackFailure{m_passedOn, failure.outcome == Outcome::Unreadable, m_buffers[failure.worker].data()};
}

bool ReadBackPieces::TakeOne(std::size_t worker) noexcept {
  std::size_t index = 0;
  {
    const std::lock_guard lock(m_mutex);
    if (m_next >= m_stopAt) return false;
    index = m_next++;
  }
  const Outcome outcome = ReadAndCompare(m_pieces[index], m_buffers[worker].data());
  const std::lock_guard lock(m_mutex);
  m_results[index] = {outcome, static_cast<std::uint8_t>(worker)};
  if (outcome == Outcome::Same) return true;
  m_stopAt = std::min(m_stopAt, index);
  return false;
}

void ReadBackPieces::PassOnSettled(const std::function<void(const WrittenPiece&)>& settled) {
  std::size_t end = m_passedOn;
  {
    const std::lock_guard lock(m_mutex);
    while (end < m_results.size() && m_results[end].outcome == Outcome::Same) ++end;
  }
  for (; m_passedOn < end; ++m_passedOn) settled(*m_pieces[m_passedOn].piece);
}

ReadBackPieces::Outcome ReadBackPieces::ReadAndCompare(const PieceOnDevice& item, std::uint8_t* buffer) noexcept {
  const WrittenPiece& piece = *item.piece;
  {
    const std::lock_guard lock(m_deviceMutex);
    if (!item.device->IsOpen() || !item.device->Read(static_cast<std::int32_t>(piece.sector), piece.count, buffer)) {
      return Outcome::Unreadable;
    }
  }
  return ContentDigest({buffer, std::size_t{piece.count} * kSectorSize}) == piece.digest ? Outcome::Same
                                                                                         : Outcome::Different;
}

}  // namespace cardprep
