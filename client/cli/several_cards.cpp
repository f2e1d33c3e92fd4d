#include "client/cli/several_cards.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/cli/card_board.h"
#include "client/cli/json_answer.h"
#include "protocol/drive_info.h"
#include "protocol/service_sessions.h"

namespace tavrix::cli {

namespace {


// "drive 2  7.4 GiB "LABEL"", from the service's drive list; a drive it
// does not list shows its number alone (opening it will say why).
std::vector<std::string> Heads(const std::vector<std::uint32_t>& drives, const Reply& listing) {
  std::vector<std::string> heads;
  const std::size_t records = listing.Failed() ? 0 : listing.payload.size() / kDriveInfoSize;
  for (const std::uint32_t drive : drives) {
    std::string head = "drive " + std::to_string(drive);
    for (std::size_t r = 0; r < records; ++r) {
      const DriveInfo info = DecodeDriveInfo(
          std::span<const std::uint8_t, kDriveInfoSize>(listing.payload.data() + r * kDriveInfoSize, kDriveInfoSize));
      if (info.Drive != drive) continue;
      const std::string label(info.Label.data(), strnlen(info.Label.data(), info.Label.size()));
      head += "  " + SizeText(info.Length[0]);
      if (!label.empty()) head += " \"" + label + "\"";
      break;
    }
    heads.push_back(head);
  }
  return heads;
}

std::string Seconds(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

std::string Finished(const CardOutcome& outcome) { return outcome.result + " (" + Seconds(outcome.elapsedMs) + ")"; }

}  // namespace

CardTurns TurnsFor(std::uint32_t sessions, std::size_t cards) {
  CardTurns turns;
  turns.atOnce = std::max<std::size_t>(1, std::min<std::size_t>(sessions, cards));
  if (sessions >= cards) return turns;
  if (sessions <= 1) {
    turns.notice = "tavrix: the service serves one card at a time; the cards are prepared in turn";
  } else {
    turns.notice =
        "tavrix: the service serves " + std::to_string(sessions) + " cards at a time; the others wait their turn";
  }
  return turns;
}

int CombinedExitCode(const std::vector<CardOutcome>& outcomes) {
  int code = kExitDone;
  for (const CardOutcome& outcome : outcomes) code = std::max(code, outcome.exitCode);
  return code;
}

std::vector<std::string> OutcomeTable(const std::vector<std::uint32_t>& drives,
                                      const std::vector<CardOutcome>& outcomes) {
  struct Row {
    std::string drive, result, time, bytes, verified;
  };
  std::vector<Row> rows{{"drive", "result", "time", "bytes written", "verified"}};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const CardOutcome& o = outcomes[i];
    rows.push_back({std::to_string(drives[i]), o.result, Seconds(o.elapsedMs),
                    o.bytesWritten ? std::to_string(*o.bytesWritten) : "-",
                    o.verified ? (*o.verified ? "yes" : "no") : "-"});
  }
  std::size_t widths[4] = {};
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], row.drive.size());
    widths[1] = std::max(widths[1], row.result.size());
    widths[2] = std::max(widths[2], row.time.size());
    widths[3] = std::max(widths[3], row.bytes.size());
  }
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    char line[1024];
    std::snprintf(line, sizeof line, "%-*s  %-*s  %*s  %*s  %s", static_cast<int>(widths[0]), row.drive.c_str(),
                  static_cast<int>(widths[1]), row.result.c_str(), static_cast<int>(widths[2]), row.time.c_str(),
                  static_cast<int>(widths[3]), row.bytes.c_str(), row.verified.c_str());
    lines.push_back(line);
  }
  return lines;
}

std::string JsonWithDrive(std::uint32_t drive, const std::string& object) {
  return "{\"drive\":" + std::to_string(drive) + (object.size() > 2 ? "," + object.substr(1) : "}");
}

std::string OutcomeJson(const std::vector<std::uint32_t>& drives, const std::vector<CardOutcome>& outcomes) {
  std::string json = "[";
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    json += std::string(i > 0 ? ",\n " : "\n ") + JsonWithDrive(drives[i], outcomes[i].json);
  }
  return json + (outcomes.empty() ? "]" : "\n]");
}

int RunSeveralCards(const Options& options, const std::vector<std::uint32_t>& drives, const CardRun& run) {
  // One ListDrives asks the count and gives each card's size and label.
  // Its connection ends before the cards' begin: a service that serves one
  // client at a time would otherwise keep the first card waiting on it.
  Client probe;
  if (const std::string failure = ConnectFailure(probe, options); !failure.empty()) {
    std::fprintf(stderr, "tavrix: %s\n", failure.c_str());
    return kExitNoConnection;
  }
  const auto listing = probe.Call(CMD_LIST_DRIVES | kSessionCountFlag);
  probe.Disconnect();
  if (!listing) {
    std::fprintf(stderr, "tavrix: the service closed the connection without a reply to ListDrives\n");
    NoteFailure("the service closed the connection without a reply to ListDrives");
    return kExitServiceFailed;
  }
  // A service that fails the listing is taken as serving one card at a time.
  const std::uint32_t sessions = listing->Failed() ? 1 : SessionCountOfReply(listing->header.Command);
  const CardTurns turns = TurnsFor(sessions, drives.size());
  if (!turns.notice.empty() && !options.quiet) std::fprintf(stderr, "%s\n", turns.notice.c_str());

  std::vector<CardOutcome> outcomes(drives.size());
  {
    CardBoard board(options, drives, Heads(drives, *listing));
    std::atomic<std::size_t> next{0};
    // Each card is taken by one worker, which alone writes its outcome.
    const auto worker = [&] {
      for (std::size_t card = next++; card < drives.size(); card = next++) {
        board.SetState(card, "opening", true);
        Client client;
        BoardCardConsole console(board, card);
        outcomes[card] = run(client, drives[card], console);
        client.Finish();
        board.SetState(card, Finished(outcomes[card]), true);
      }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < turns.atOnce; ++i) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();
    board.End();
  }
  const int exitCode = CombinedExitCode(outcomes);
  if (options.json) {
    PrintJsonAnswer(OutcomeJson(drives, outcomes));
  } else if (!options.quiet || exitCode != kExitDone) {
    // --quiet: every card succeeded, and nothing says so.
    for (const std::string& line : OutcomeTable(drives, outcomes)) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  return exitCode;
}

}  // namespace tavrix::cli
