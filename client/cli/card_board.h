// The console while several cards are prepared at once.  On a terminal: one
// line per card (its drive, size and label, then its step, percent, speed
// and time left), redrawn in place below the log lines.  Off a terminal:
// every progress and log line starts with its drive ("drive 2: ...").
// Every member may be called from any card's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "client/cli/card_console.h"
#include "client/cli/cli.h"
#include "client/cli/progress_display.h"

namespace tavrix::cli {

class CardBoard {
 public:
  // `heads`: how each card's line begins ("drive 2  7.4 GiB "LABEL"").
  CardBoard(const Options& options, std::vector<std::uint32_t> drives, std::vector<std::string> heads);
  ~CardBoard();
  CardBoard(const CardBoard&) = delete;
  CardBoard& operator=(const CardBoard&) = delete;

  const Options& options() const { return m_options; }
  // Whether the cards' lines stand on the terminal (else progress goes
  // line by line, each naming its drive).
  bool Live() const { return m_live; }
  // Room for a card's progress text after its head; 0 when not live.
  int ProgressColumns(std::size_t card) const;

  // What the card's line shows after its head; `force` redraws at once
  // (a new state rather than one more percent).
  void SetState(std::size_t card, const std::string& text, bool force);
  // A line above the board, "drive N: LINE", to `stream`.
  void Print(std::size_t card, const std::string& line, std::FILE* stream);
  // Leaves the board as it stands; later output goes below it.
  void End();

 private:
  void EraseLocked();
  void DrawLocked();

  const Options& m_options;
  std::vector<std::uint32_t> m_drives;
  std::vector<std::string> m_heads;
  bool m_live = false;
  int m_columns = 0;
  std::size_t m_headWidth = 0;

  std::mutex m_mutex;
  std::vector<std::string> m_states;
  bool m_drawn = false;
  bool m_ended = false;
  std::uint32_t m_lastDraw = 0;
};

// One card's console on the board; used by that card's thread alone.
class BoardCardConsole final : public CardConsole {
 public:
  BoardCardConsole(CardBoard& board, std::size_t card) : m_board(board), m_card(card) {}
  [[nodiscard]] FrameCallbacks Callbacks(const ProgressDisplay* display) override;
  void EndProgress(ProgressEnd end) override;
  void Error(const std::string& line) override;
  void Output(const std::string& line) override;
  void Ok() override;
  [[nodiscard]] std::string LastLog() const override { return m_lastLog; }

 private:
  void OnProgress(std::uint32_t perMille);
  void OnLog(const std::string& raw);

  CardBoard& m_board;
  std::size_t m_card;
  std::string m_lastLog;
  // The running request's progress, as the one-card console keeps it.
  ProgressTracker m_tracker;
  bool m_ended = false;
  std::uint32_t m_lastPercent = UINT32_MAX;
};

}  // namespace tavrix::cli
