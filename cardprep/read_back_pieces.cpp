#include "cardprep/read_back_pieces.h"

#include <system_error>
#include <thread>

#include "cardprep/ext4_copy.h"

namespace cardprep {

namespace {

constexpr std::size_t kReadBytes = std::size_t{ReadBackPieces::kReadSectors} * kSectorSize;

bool PieceHolds(const WrittenPiece& piece, const std::uint8_t* bytes) {
  return ContentDigest({bytes, std::size_t{piece.count} * kSectorSize}) == piece.digest;
}

bool ReadPieces(SectorDevice& device, std::uint64_t sector, std::uint64_t count, std::uint8_t* to) {
  return device.IsOpen() && device.Read(static_cast<std::int32_t>(sector), static_cast<std::uint32_t>(count), to);
}

}  // namespace

ReadBackPieces::ReadBackPieces() : m_ring{IoBuffer(kReadBytes), IoBuffer(kReadBytes), IoBuffer(kReadBytes)} {}

ReadBackPieces::operator bool() const {
  for (const IoBuffer& buffer : m_ring) {
    if (!buffer) return false;
  }
  return true;
}

void ReadBackPieces::GroupIntoRuns() {
  m_runs.clear();
  m_runOf.assign(m_pieces.size(), 0);
  m_offsetOf.assign(m_pieces.size(), 0);
  std::uint64_t runSectors = 0;
  for (std::size_t i = 0; i < m_pieces.size(); ++i) {
    const WrittenPiece& piece = *m_pieces[i].piece;
    const bool continues = !m_runs.empty() && m_pieces[i - 1].device == m_pieces[i].device &&
                           m_pieces[i - 1].piece->sector + m_pieces[i - 1].piece->count == piece.sector &&
                           runSectors + piece.count <= kReadSectors;
    if (!continues) {
      m_runs.push_back({i, i});
      runSectors = 0;
    }
    m_runOf[i] = m_runs.size() - 1;
    m_offsetOf[i] = runSectors * kSectorSize;
    runSectors += piece.count;
    m_runs.back().end = i + 1;
  }
}

std::size_t ReadBackPieces::ReadRun(const Run& run, std::uint8_t* slot) const noexcept {
  const WrittenPiece& first = *m_pieces[run.first].piece;
  const WrittenPiece& last = *m_pieces[run.end - 1].piece;
  const std::uint64_t sectors = last.sector + last.count - first.sector;
  // Only a piece too big for a slot on its own makes a run this long: it is
  // not read past the buffer but taken as one the card cannot give back.
  if (sectors > kReadSectors) return run.first;
  if (ReadPieces(*m_pieces[run.first].device, first.sector, sectors, slot)) {
    return run.end;
  }
  // Which piece the card cannot read is what the log line names.
  for (std::size_t i = run.first; i < run.end; ++i) {
    const WrittenPiece& piece = *m_pieces[i].piece;
    if (!ReadPieces(*m_pieces[i].device, piece.sector, piece.count, slot + m_offsetOf[i])) return i;
  }
  return run.end;
}

std::optional<ReadBackFailure> ReadBackPieces::Check(std::span<const PieceOnDevice> pieces,
                                                     const std::function<void(const WrittenPiece&)>& settled) {
  m_pieces = pieces;
  m_read = 0;
  m_readFailed = false;
  m_hashed = 0;
  m_stop = false;
  GroupIntoRuns();
  if (pieces.empty()) return std::nullopt;

  std::jthread reader;
  try {
    reader = std::jthread([this] { ReadAhead(); });
  } catch (const std::system_error&) {
    return CheckInTurn(settled);
  }
  std::optional<ReadBackFailure> failure;
  for (std::size_t i = 0; i < pieces.size() && !failure; ++i) {
    bool unreadable = false;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return m_read > i || m_readFailed; });
      unreadable = m_read == i;
    }
    const std::uint8_t* bytes = BytesOf(i);
    if (unreadable) {
      failure = ReadBackFailure{i, true, nullptr};
    } else if (!PieceHolds(*pieces[i].piece, bytes)) {
      // Its slot stays as it is: the reader reuses a slot only once every
      // piece of the run before in it was found the same, and m_hashed stops
      // here.
      failure = ReadBackFailure{i, false, bytes};
      const std::lock_guard lock(m_mutex);
      m_stop = true;
    } else {
      settled(*pieces[i].piece);
      const std::lock_guard lock(m_mutex);
      m_hashed = i + 1;
    }
    m_changed.notify_all();
  }
  return failure;
}

void ReadBackPieces::ReadAhead() noexcept {
  for (std::size_t r = 0; r < m_runs.size(); ++r) {
    // The slot's previous run must be hashed in full.
    const std::size_t freedAt = r >= kRing ? m_runs[r - kRing].end : 0;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return m_stop || m_hashed >= freedAt; });
      if (m_stop) return;
    }
    const std::size_t readUpTo = ReadRun(m_runs[r], Slot(r));
    const bool failed = readUpTo != m_runs[r].end;
    {
      const std::lock_guard lock(m_mutex);
      m_read = readUpTo;
      m_readFailed = failed;
    }
    m_changed.notify_all();
    if (failed) return;
  }
}

std::optional<ReadBackFailure> ReadBackPieces::CheckInTurn(const std::function<void(const WrittenPiece&)>& settled) {
  for (std::size_t r = 0; r < m_runs.size(); ++r) {
    const Run& run = m_runs[r];
    const std::size_t readUpTo = ReadRun(run, Slot(r));
    for (std::size_t i = run.first; i < run.end; ++i) {
      if (i == readUpTo) return ReadBackFailure{i, true, nullptr};
      const std::uint8_t* bytes = BytesOf(i);
      if (!PieceHolds(*m_pieces[i].piece, bytes)) return ReadBackFailure{i, false, bytes};
      settled(*m_pieces[i].piece);
    }
  }
  return std::nullopt;
}

}  // namespace cardprep
