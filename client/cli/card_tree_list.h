// make-copy-list --from --drive N: the copy list of a card folder into a host
// folder, from the card's own listing (the host folder may be empty or not
// exist yet).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrix::cli {

struct CardTreeList {
  std::string error;                                         // empty when the list could be made
  std::vector<std::string> hostFolders;                      // HOSTDIR and each folder below it, parents first
  std::vector<std::pair<std::string, std::string>> records;  // (card file, host file)
};

// `everything` is the card's listing with folders, `files` the one without
// (as the service writes them: "/a", "/a/b.txt", depth first); `cardDir`
// an absolute card path without a trailing "/" (or "/"), `hostDir` an
// absolute host path.  An error when `cardDir` is not a folder on the card.
[[nodiscard]] CardTreeList ListFromCardTree(const std::vector<std::string>& everything,
                                            const std::vector<std::string>& files, const std::string& cardDir,
                                            const std::string& hostDir);

}  // namespace tavrix::cli
