#include "tools/diskpart/run_script.h"

#include <string>

#include "tools/diskpart/script_line.h"
#include "tools/diskpart/session.h"

namespace diskpart {

namespace {

enum class Outcome { Next, Stop };

[[nodiscard]] bool Carry(Session& session, const ScriptLine& line, std::FILE* out, std::string* error,
                         Outcome* outcome) {
  *outcome = Outcome::Next;
  switch (line.verb) {
    case Verb::Empty:
    case Verb::RemoveLetter:  // no drive letters here
    case Verb::Assign: return true;
    case Verb::SelectDisk: return session.SelectDisk(line.number, error);
    case Verb::SelectPartition: return session.SelectPartition(line.number, error);
    case Verb::Clean: return session.Clean(error);
    case Verb::ConvertGpt: return session.Convert(true, error);
    case Verb::ConvertMbr: return session.Convert(false, error);
    case Verb::CreatePrimary: return session.CreatePrimary(line, error);
    case Verb::GptAttributes: return session.SetGptAttributes(line.attributes, error);
    case Verb::Format: return session.Format(line.fat, line.label, error);
    case Verb::ListVolume: session.ListVolume(out); return true;
    case Verb::Exit: *outcome = Outcome::Stop; return true;
  }
  *error = "unknown command";
  return false;
}

}  // namespace

int RunScript(std::string_view script, std::FILE* out, std::FILE* errors) {
  Session session;
  int lineNumber = 0;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view text = script.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);

    ScriptLine line;
    std::string error;
    bool noErr = false;
    Outcome outcome = Outcome::Next;
    const bool ok = ParseScriptLine(text, &line, &error, &noErr) && Carry(session, line, out, &error, &outcome);
    if (!ok) {
      std::fprintf(errors, "tavrix-diskpart: line %d \"%.*s\": %s%s\n", lineNumber, static_cast<int>(text.size()),
                   text.data(), error.c_str(), noErr ? " (noerr: going on)" : "");
      if (!noErr) return 1;
    }
    if (outcome == Outcome::Stop) break;
  }
  return 0;
}

}  // namespace diskpart
