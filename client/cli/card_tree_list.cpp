#include "client/cli/card_tree_list.h"

#include <algorithm>
#include <filesystem>

namespace tavrix::cli {
namespace {

// A card path below the folder, as a host path below `hostDir`.
std::string HostPathBelow(const std::string& hostDir, const std::string& relative) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string path = hostDir;
  if (path.empty() || (path.back() != '/' && path.back() != kSeparator)) path += kSeparator;
  for (const char c : relative) path += c == '/' ? kSeparator : c;
  return path;
}

}  // namespace

CardTreeList ListFromCardTree(const std::vector<std::string>& everything, const std::vector<std::string>& files,
                              const std::string& cardDir, const std::string& hostDir) {
  CardTreeList list;
  std::vector<std::string> sortedFiles = files;
  std::sort(sortedFiles.begin(), sortedFiles.end());
  const auto isFile = [&sortedFiles](const std::string& path) {
    return std::binary_search(sortedFiles.begin(), sortedFiles.end(), path);
  };
  if (cardDir != "/") {
    if (isFile(cardDir)) {
      list.error = cardDir + " is a file on the card, not a folder";
      return list;
    }
    if (std::find(everything.begin(), everything.end(), cardDir) == everything.end()) {
      list.error = "the card has no folder " + cardDir;
      return list;
    }
  }
  const std::string prefix = cardDir == "/" ? "/" : cardDir + "/";
  list.hostFolders.push_back(hostDir);
  // Depth first, a folder before what it holds: parents are made first.
  for (const std::string& path : everything) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string host = HostPathBelow(hostDir, path.substr(prefix.size()));
    if (isFile(path)) {
      list.records.emplace_back(path, host);
    } else {
      list.hostFolders.push_back(host);
    }
  }
  return list;
}

}  // namespace tavrix::cli
