#include "client/cli/card_board.h"

#include <algorithm>

#include "platform/platform.h"

namespace tavrix::cli {

namespace {
// Redraws of the whole board, at most this often while only percents move.
constexpr std::uint32_t kRedrawMs = 100;
}  // namespace

CardBoard::CardBoard(const Options& options, std::vector<std::uint32_t> drives, std::vector<std::string> heads)
    : m_options(options), m_drives(std::move(drives)), m_heads(std::move(heads)), m_states(m_heads.size(), "waiting") {
  m_columns = platform::ConsoleColumns();
  // --quiet shows no progress; a console that cannot move its cursor gets
  // the line-by-line form.
  m_live = !options.quiet && m_columns > 0 && platform::EnableConsoleCursorMoves();
  for (const std::string& head : m_heads) m_headWidth = std::max(m_headWidth, head.size());
  if (m_live) {
    const std::lock_guard lock(m_mutex);
    DrawLocked();
  }
}

CardBoard::~CardBoard() { End(); }

int CardBoard::ProgressColumns(std::size_t) const {
  if (!m_live) return 0;
  return std::max(m_columns - static_cast<int>(m_headWidth) - 2, 1);
}

void CardBoard::EraseLocked() {
  if (!m_drawn) return;
  // Up to the board's first line, and clear from there to the end.
  std::fprintf(stderr, "\x1b[%zuA\x1b[J", m_states.size());
  std::fflush(stderr);
  m_drawn = false;
}

void CardBoard::DrawLocked() {
  // The last column would wrap on some terminals.
  const auto room = static_cast<std::size_t>(std::max(m_columns - 1, 1));
  std::string board;
  for (std::size_t i = 0; i < m_states.size(); ++i) {
    std::string line = m_heads[i];
    line.resize(m_headWidth, ' ');
    line += "  " + m_states[i];
    if (line.size() > room) line.resize(room);
    board += line + "\n";
  }
  std::fputs(board.c_str(), stderr);
  std::fflush(stderr);
  m_drawn = true;
  m_lastDraw = platform::TickCountMs();
}

void CardBoard::SetState(std::size_t card, const std::string& text, bool force) {
  const std::lock_guard lock(m_mutex);
  m_states[card] = text;
  if (!m_live || m_ended) return;
  if (!force && platform::TickCountMs() - m_lastDraw < kRedrawMs) return;
  EraseLocked();
  DrawLocked();
}

void CardBoard::Print(std::size_t card, const std::string& line, std::FILE* stream) {
  const std::lock_guard lock(m_mutex);
  if (m_live && !m_ended) EraseLocked();
  std::fprintf(stream, "drive %u: %s\n", m_drives[card], line.c_str());
  std::fflush(stream);
  if (m_live && !m_ended) DrawLocked();
}

void CardBoard::End() {
  const std::lock_guard lock(m_mutex);
  if (m_ended) return;
  if (m_live) {
    EraseLocked();
    DrawLocked();
  }
  m_ended = true;
}

FrameCallbacks BoardCardConsole::Callbacks(const ProgressDisplay* display) {
  m_tracker = ProgressTracker(display);
  m_ended = false;
  m_lastPercent = UINT32_MAX;
  FrameCallbacks callbacks;
  callbacks.onProgress = [this](std::uint32_t perMille) { OnProgress(perMille); };
  callbacks.onLog = [this](const std::string& raw) { OnLog(raw); };
  return callbacks;
}

void BoardCardConsole::OnProgress(std::uint32_t perMille) {
  if (m_board.options().quiet) return;
  m_tracker.Frame(perMille, platform::TickCountMs());
  const std::uint32_t clamped = m_tracker.PerMille();
  // The end is shown only once the reply says the command succeeded.
  if (clamped >= 1000) return;
  if (!m_board.Live()) {
    // One line per whole percent, as with one card.
    if (clamped / 10 == m_lastPercent) return;
    m_lastPercent = clamped / 10;
    m_board.Print(m_card, "progress " + m_tracker.Line(0), stderr);
    return;
  }
  m_board.SetState(m_card, m_tracker.Line(m_board.ProgressColumns(m_card)), false);
}

void BoardCardConsole::EndProgress(ProgressEnd end) {
  if (end == ProgressEnd::Finished && !m_ended && m_tracker.AnyFrame() && !m_board.options().quiet) {
    if (m_board.Live()) {
      m_board.SetState(m_card, m_tracker.FinishedLine(m_board.ProgressColumns(m_card)), true);
    } else {
      m_board.Print(m_card, "progress " + m_tracker.FinishedLine(0), stderr);
    }
  }
  m_ended = true;
}

void BoardCardConsole::OnLog(const std::string& raw) {
  const std::string line = TrimmedLine(raw);
  if (!line.empty() && !IsClosingLine(line)) m_lastLog = line;
  if (m_board.options().quiet) return;
  // The service's log is no part of the command's result.
  m_board.Print(m_card, line, stderr);
}

void BoardCardConsole::Error(const std::string& line) { m_board.Print(m_card, line, stderr); }

void BoardCardConsole::Output(const std::string& line) { m_board.Print(m_card, line, stdout); }

void BoardCardConsole::Ok() {
  if (!m_board.options().quiet) Output("ok");
}

}  // namespace tavrix::cli
