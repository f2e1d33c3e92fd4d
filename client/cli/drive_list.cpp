#include "client/cli/drive_list.h"

#include <algorithm>
#include <cstdlib>

#include "protocol/frame.h"

namespace tavrix::cli {

bool ParseDriveNumber(const std::string& text, std::uint32_t* drive) {
  // strtoul would take a sign or leading blanks; a drive number has neither.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || n > kArgumentMask) return false;
  *drive = static_cast<std::uint32_t>(n);
  return true;
}

bool ParseDriveList(const std::string& text, std::vector<std::uint32_t>* drives, std::string* why) {
  drives->clear();
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    std::uint32_t drive = 0;
    if (item.empty()) {
      *why = "--drive takes drive numbers separated by commas, with none left out: \"" + text + "\"";
      return false;
    }
    if (!ParseDriveNumber(item, &drive)) {
      *why = "--drive takes drive numbers separated by commas; \"" + item + "\" in \"" + text + "\" is none";
      return false;
    }
    if (std::find(drives->begin(), drives->end(), drive) != drives->end()) {
      *why = "drive " + std::to_string(drive) + " is named twice in --drive " + text + ": each card is prepared once";
      return false;
    }
    drives->push_back(drive);
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

}  // namespace tavrix::cli
