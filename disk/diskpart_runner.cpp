#include "disk/diskpart_runner.h"

#include <cstdio>
#include <mutex>

#include "disk/letter_cache.h"
#include "disk/physical_drive.h"
#include "platform/platform.h"
#include "protocol/card_partition.h"

namespace {

DiskpartHooks g_Hooks;
std::mutex g_ScriptLock;  // held from writing the script until it is deleted

// The tool's error lines (what failed and why) reach the client as log
// lines; the platform leaves out the rest of what it says.
[[nodiscard]] bool RunTool(CPhysicalDrive& drive, const std::string& path) {
  if (g_Hooks.runTool) return g_Hooks.runTool(path);
  std::vector<std::string> errorLines;
  const bool ran = platform::RunPartitionTool(path, &errorLines);
  for (const std::string& line : errorLines) {
    if (drive.m_pProgress != nullptr) drive.m_pProgress->Log("PHY:%s\n", line.c_str());
  }
  return ran;
}

void Pause(std::uint32_t ms) {
  if (g_Hooks.sleep) {
    g_Hooks.sleep(ms);
  } else {
    platform::SleepMs(ms);
  }
}

void AppendLetterLine(std::string& text, std::int32_t letter) {
  if (letter < 0 || letter > 25) return;
  char line[32];
  std::snprintf(line, sizeof line, "remove letter = %c noerr\r\n", static_cast<char>('A' + letter));
  text += line;
}

[[nodiscard]] bool WriteAll(platform::Handle h, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::uint32_t put = 0;
    if (!platform::Write(h, text.data() + done, static_cast<std::uint32_t>(text.size() - done), &put) || put == 0) {
      return false;
    }
    done += put;
  }
  return true;
}

}  // namespace

void SetDiskpartHooks(DiskpartHooks hooks) { g_Hooks = std::move(hooks); }

std::optional<std::string> FormatScript(std::string_view scriptTemplate, std::int32_t drive,
                                        std::string_view letterLines) {
  // The template comes from our own callers, but it is never handed to a
  // printf-style formatter: only these two conversions exist.
  std::string out;
  int conversions = 0;
  for (std::size_t i = 0; i < scriptTemplate.size(); ++i) {
    const char c = scriptTemplate[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= scriptTemplate.size()) return std::nullopt;
    const char kind = scriptTemplate[++i];
    if (kind == '%') {
      out += '%';
    } else if (kind == 'd' && conversions == 0) {
      out += std::to_string(drive);
      ++conversions;
    } else if (kind == 's' && conversions == 1) {
      out += letterLines;
      ++conversions;
    } else {
      return std::nullopt;
    }
  }
  if (conversions != 2 || out.size() >= kScriptAreaSize) return std::nullopt;
  return out;
}

int RunDiskpart(CPhysicalDrive& drive, const char* scriptTemplate, int removeMode) {
  const std::string path = platform::TempFolder() + kScriptFileName;

  std::string letters;
  if (removeMode != 0) {
    const auto disk = static_cast<std::uint32_t>(drive.m_nDrive);
    const std::int32_t boot = FindVolumeLetter(disk, nullptr, drive.m_Info.Offset[Entry(CardPartition::Boot)]);
    const std::int32_t root = FindVolumeLetter(disk, nullptr, drive.m_Info.Offset[Entry(CardPartition::RootA)]);
    if (boot == -1 && root == -1) return 1;
    AppendLetterLine(letters, boot);
    AppendLetterLine(letters, root);
  } else {
    AppendLetterLine(letters, drive.m_Info.Letter[Entry(CardPartition::Whole)]);
  }

  // A script that does not fit is refused rather than run cut short.
  const std::optional<std::string> script = FormatScript(scriptTemplate, drive.m_nDrive, letters);
  if (!script) return 0;

  // One card at a time, from writing the script until it is deleted: the
  // script file is one per process, and the system's partitioning service
  // takes one client at a time anyway.  The pause after it is each card's
  // own.
  std::unique_lock<std::mutex> oneAtATime(g_ScriptLock);
  // The folder may be shared with other users: the name is taken afresh,
  // never through a link, and only we may read or change the file.  (A name
  // that cannot be deleted makes the creation fail.)
  static_cast<void>(platform::DeleteHostFile(path));
  const platform::Handle file = platform::OpenHostFile(path, platform::FileAccess::CreateNew);
  if (!platform::IsValid(file)) return 0;
  const bool written = WriteAll(file, *script);
  platform::Close(file);
  if (!written) {
    // A partial script is never run.
    static_cast<void>(platform::DeleteHostFile(path));
    return 0;
  }

  // A script that partitions or formats has the tool open the drive for
  // writing, and that open is exclusive: the drive is let go for it (the
  // callers open it again to read the new layout).  Taking letters away
  // leaves the card's contents alone, and the drive open.
  if (removeMode == 0) drive.Close();
  // Whether the tool ran and what it did shows in the layout read afterwards.
  static_cast<void>(RunTool(drive, path));
  static_cast<void>(platform::DeleteHostFile(path));
  oneAtATime.unlock();
  Pause(kPauseAfterToolMs);
  return 1;
}
