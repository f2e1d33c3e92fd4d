// Which copy-list records a copy failed on.  The service answers a copy that
// skipped records, or stopped at one, with success; its log names each
// record it failed on.  The report reads those lines against the list the
// client sent, so it can name the failed records and count the ones the run
// never reached.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrix::cli {

class RecordReport {
 public:
  enum class Direction { ToCard, FromCard };
  explicit RecordReport(Direction direction) : m_direction(direction) {}

  // Reads the list as the service will; false when the client cannot read
  // it (the report then names what the log names, without counts).
  bool LoadList(const std::string& path);
  // Feeds one log line of the service.
  void OnLog(const std::string& line);

  struct Failure {
    std::size_t record = 0;  // 1-based; 0 when the list was not read
    std::string source, target;
    std::string reason;
  };
  const std::vector<Failure>& Failures() const { return m_failures; }
  // Records neither done nor failed when the run ended.
  std::size_t NotReached() const;
  std::size_t Total() const { return m_records.size(); }
  std::size_t Done() const;
  bool ListRead() const { return m_listRead; }
  bool AnyFailed() const { return !m_failures.empty() || NotReached() > 0; }

  // "tavrix: record 3 failed: ..." lines and the count of unreached records.
  std::vector<std::string> Lines() const;
  void Print(std::FILE* out) const;
  // The host files of the records done (what a copy onto the card wrote).
  std::vector<std::string> DoneSources() const;
  // {"total":..,"done":..,"failed":[...],"not_reached":..}
  std::string Json() const;

 private:
  enum class State { Pending, Done, Failed };
  struct Record {
    std::string source, target;
    State state = State::Pending;
  };
  // The first pending record from the cursor on whose field matches.
  std::size_t FindPending(bool bySource, const std::string& path) const;
  std::size_t FindPendingPair(const std::string& source, const std::string& target) const;
  void MarkFailed(std::size_t index, const std::string& source, const std::string& target, const char* reason);
  void MarkDone(std::size_t index);

  Direction m_direction;
  bool m_listRead = false;
  std::vector<Record> m_records;
  std::size_t m_cursor = 0;
  std::size_t m_lastFailed = SIZE_MAX;  // a record's failure line comes before its own "done" line
  std::vector<Failure> m_failures;
};

}  // namespace tavrix::cli
