// A card command on several drives at once ("--drive 0,2,3"): each card in
// its own connection and thread, as many at a time as the service serves,
// then one table (or one JSON array) of what each card came to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/cli/card_console.h"
#include "client/cli/cli.h"

namespace tavrix::cli {

// Runs the command on one card: connects `client`, opens `drive`, sends the
// request.  Called on the card's own thread; it may share only what it
// reads.
using CardRun = std::function<CardOutcome(Client& client, std::uint32_t drive, CardConsole& console)>;

// How many cards run at once, and the line that says so when the service
// takes fewer at a time than there are cards (empty otherwise).
struct CardTurns {
  std::size_t atOnce = 1;
  std::string notice;
};
CardTurns TurnsFor(std::uint32_t sessions, std::size_t cards);

// The exit code of several cards: 0 when every card succeeded, else the
// highest code among them.
int CombinedExitCode(const std::vector<CardOutcome>& outcomes);

// Asks the service how many cards it serves at once, runs `run` on every
// drive, and prints the table or the JSON array; the combined exit code.
int RunSeveralCards(const Options& options, const std::vector<std::uint32_t>& drives, const CardRun& run);

// The end-of-run table: drive, result, time, bytes written, verified.
std::vector<std::string> OutcomeTable(const std::vector<std::uint32_t>& drives,
                                      const std::vector<CardOutcome>& outcomes);
// A card's JSON object with its "drive" put first.
std::string JsonWithDrive(std::uint32_t drive, const std::string& object);
// The JSON array: each card's object with its "drive" first.
std::string OutcomeJson(const std::vector<std::uint32_t>& drives, const std::vector<CardOutcome>& outcomes);

}  // namespace tavrix::cli
