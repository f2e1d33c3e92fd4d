#include "client/cli/record_report.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "client/cli/cli.h"
#include "protocol/control_characters.h"
#include "protocol/copy_list_record.h"

namespace tavrix::cli {
namespace {

enum class Field { Source, Target, Both, RecordNumber };
enum class Outcome { Done, Failed };

// The service's lines that name a record: a new line the service learns to
// say about a record is one line here.
struct RecordLine {
  const char* prefix;
  const char* suffix;  // after the path(s)
  Field field;
  Outcome outcome;
  const char* reason;
};

constexpr RecordLine kToCardLines[] = {
    {"EXT:Format error MkDir ", "", Field::Target, Outcome::Failed,
     "the folder cannot be made on the card (a file of that name, or its parent missing)"},
    {"EXT:Format error open ", "", Field::Source, Outcome::Failed, "the host file cannot be opened"},
    {"EXT:Format error create ", "", Field::Target, Outcome::Failed,
     "the file cannot be created on the card (a folder of that name, its folder missing, or the card full)"},
    {"EXT:Format error read ", "", Field::Source, Outcome::Failed, "reading the host file failed"},
    {"EXT:Format error write ", "", Field::Target, Outcome::Failed, "writing the file on the card failed"},
    {"EXT:Copy list: record ", " rejected, a path has no end", Field::RecordNumber, Outcome::Failed,
     "a path in the record has no terminating NUL"},
    {"EXT:Copy list: record ", " rejected, a card name holds a control character", Field::RecordNumber,
     Outcome::Failed, "the card name holds a control character (new line, carriage return, escape, ...)"},
    {"DBG:Format MkDir ", " done", Field::Target, Outcome::Done, nullptr},
    {"DBG:Format copy ", " done", Field::Both, Outcome::Done, nullptr},
};

constexpr RecordLine kFromCardLines[] = {
    {"EXT:CopyFromDisk create error ", "", Field::Target, Outcome::Failed,
     "the host file cannot be created (its folder missing, or no permission)"},
    {"EXT:CopyFromDisk open error ", "", Field::Source, Outcome::Failed,
     "the file is not on the card (the host file was left empty)"},
    {"EXT:CopyFromDisk read error ", "", Field::Source, Outcome::Failed, "reading the file on the card failed"},
    {"EXT:CopyFromDisk write error ", "", Field::Target, Outcome::Failed, "writing the host file failed"},
    {"EXT:Copy list: record ", " rejected, a path has no end", Field::RecordNumber, Outcome::Failed,
     "a path in the record has no terminating NUL"},
    {"EXT:CopyFromDisk ", " done", Field::Both, Outcome::Done, nullptr},
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The service cuts a log line to 511 characters: two long paths lose their end.
constexpr std::size_t kLogLineMax = 511;

// Whether `line` is `expected` as the service sends it.
bool SameLine(const std::string& line, const std::string& expected) {
  if (line.size() >= kLogLineMax) return expected.compare(0, line.size(), line) == 0;
  return line == expected;
}

}  // namespace

bool RecordReport::LoadList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  m_records.clear();
  for (std::size_t at = 0; at + kCopyListRecordSize <= bytes.size(); at += kCopyListRecordSize) {
    Record record;
    const char* p = bytes.data() + at;
    // Fields without their NUL are the service's to reject; taken up to the field's end here.
    record.source.assign(p, strnlen(p, kCopyListFieldSize));
    record.target.assign(p + kCopyListFieldSize, strnlen(p + kCopyListFieldSize, kCopyListFieldSize));
    m_records.push_back(std::move(record));
  }
  m_listRead = true;
  return true;
}

std::size_t RecordReport::FindPending(bool bySource, const std::string& path) const {
  for (std::size_t i = m_cursor; i < m_records.size(); ++i) {
    if (m_records[i].state == State::Pending && (bySource ? m_records[i].source : m_records[i].target) == path) {
      return i;
    }
  }
  return SIZE_MAX;
}

std::size_t RecordReport::FindPendingPair(const std::string& source, const std::string& target) const {
  for (std::size_t i = m_cursor; i < m_records.size(); ++i) {
    if (m_records[i].state == State::Pending && m_records[i].source == source && m_records[i].target == target) {
      return i;
    }
  }
  return SIZE_MAX;
}

void RecordReport::MarkFailed(std::size_t index, const std::string& source, const std::string& target,
                              const char* reason) {
  Failure failure{0, source, target, reason};
  if (index < m_records.size()) {
    m_records[index].state = State::Failed;
    failure = Failure{index + 1, m_records[index].source, m_records[index].target, reason};
    m_cursor = index + 1;
    m_lastFailed = index;
  }
  m_failures.push_back(std::move(failure));
}

void RecordReport::MarkDone(std::size_t index) {
  if (index >= m_records.size()) return;
  m_records[index].state = State::Done;
  m_cursor = index + 1;
}

void RecordReport::OnLog(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto& table = m_direction == Direction::ToCard ? std::span<const RecordLine>(kToCardLines)
                                                       : std::span<const RecordLine>(kFromCardLines);
  for (const RecordLine& kind : table) {
    if (!StartsWith(line, kind.prefix)) continue;
    if (kind.field == Field::Both) {
      // "SOURCE to TARGET": the list tells where the one ends (a path may hold " to ").
      const auto full = [&kind](const Record& r) { return kind.prefix + r.source + " to " + r.target + kind.suffix; };
      if (m_lastFailed < m_records.size() && SameLine(line, full(m_records[m_lastFailed]))) {
        m_lastFailed = SIZE_MAX;  // the failed record's own closing line
        return;
      }
      for (std::size_t i = m_cursor; i < m_records.size(); ++i) {
        if (m_records[i].state == State::Pending && SameLine(line, full(m_records[i]))) {
          MarkDone(i);
          return;
        }
      }
      if (line.size() < kLogLineMax && EndsWith(line, kind.suffix)) return;  // not one of the list's records
      continue;
    }
    if (!EndsWith(line, kind.suffix)) continue;
    const std::string text =
        line.substr(std::strlen(kind.prefix), line.size() - std::strlen(kind.prefix) - std::strlen(kind.suffix));
    if (kind.field == Field::RecordNumber) {
      char* end = nullptr;
      const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') continue;
      MarkFailed(m_listRead && number >= 1 ? static_cast<std::size_t>(number - 1) : SIZE_MAX, "", "", kind.reason);
      return;
    }
    const bool bySource = kind.field == Field::Source;
    if (kind.outcome == Outcome::Done) {
      if (m_lastFailed < m_records.size() &&
          (bySource ? m_records[m_lastFailed].source : m_records[m_lastFailed].target) == text) {
        m_lastFailed = SIZE_MAX;
        return;
      }
      MarkDone(FindPending(bySource, text));
      return;
    }
    const std::size_t index = m_listRead ? FindPending(bySource, text) : SIZE_MAX;
    MarkFailed(index, bySource ? text : "", bySource ? "" : text, kind.reason);
    return;
  }
}

std::size_t RecordReport::NotReached() const {
  std::size_t count = 0;
  for (const Record& record : m_records) count += record.state == State::Pending ? 1 : 0;
  return count;
}

std::size_t RecordReport::Done() const {
  std::size_t count = 0;
  for (const Record& record : m_records) count += record.state == State::Done ? 1 : 0;
  return count;
}

std::vector<std::string> RecordReport::Lines() const {
  std::vector<std::string> lines;
  for (const Failure& failure : m_failures) {
    std::string what;
    const std::string source = EscapeControlCharacters(failure.source);
    const std::string target = EscapeControlCharacters(failure.target);
    if (!source.empty() && !target.empty()) {
      what = source + " -> " + target;
    } else {
      what = source.empty() ? (target.empty() ? "a folder" : target) : source;
      if (failure.source.empty() && !failure.target.empty() && m_direction == Direction::ToCard) what += " (folder)";
    }
    if (failure.record > 0) {
      lines.push_back("tavrix: record " + std::to_string(failure.record) + " failed: " + what + ": " + failure.reason);
    } else {
      lines.push_back("tavrix: a record failed: " + what + ": " + failure.reason);
    }
  }
  if (const std::size_t unreached = NotReached(); unreached > 0) {
    lines.push_back("tavrix: " + std::to_string(unreached) + " of " + std::to_string(m_records.size()) +
                    " records not copied: the service stopped before them");
  }
  if (AnyFailed() && m_listRead) {
    lines.push_back("tavrix: " + std::to_string(Done()) + " of " + std::to_string(m_records.size()) + " records done");
  }
  return lines;
}

void RecordReport::Print(std::FILE* out) const {
  for (const std::string& line : Lines()) std::fprintf(out, "%s\n", line.c_str());
}

std::vector<std::string> RecordReport::DoneSources() const {
  std::vector<std::string> sources;
  for (const Record& record : m_records) {
    if (record.state == State::Done && !record.source.empty()) sources.push_back(record.source);
  }
  return sources;
}

std::string RecordReport::Json() const {
  std::string json = "{";
  if (m_listRead) {
    json += "\"total\":" + std::to_string(m_records.size()) + ",\"done\":" + std::to_string(Done()) +
            ",\"not_reached\":" + std::to_string(NotReached()) + ",";
  }
  json += "\"failed\":[";
  for (std::size_t i = 0; i < m_failures.size(); ++i) {
    const Failure& f = m_failures[i];
    if (i > 0) json += ",";
    json += "{";
    if (f.record > 0) json += "\"record\":" + std::to_string(f.record) + ",";
    json += "\"source\":" + JsonString(f.source) + ",\"target\":" + JsonString(f.target) +
            ",\"reason\":" + JsonString(f.reason) + "}";
  }
  return json + "]}";
}

}  // namespace tavrix::cli
