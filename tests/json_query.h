// A program's JSON output judged by a JSON parser that is not ours
// (Python's), so that a test does not take our own writer's word for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrix::testing {

// `text` must be exactly one JSON value (whitespace around it allowed);
// then `expression`, Python evaluated on that value as `o`, is printed with
// repr() and returned without its line end ("('open', 1)").  Otherwise
// "not JSON: " and the parser's complaint.  `scratchDir` holds files for the
// texts while the parser runs.
std::string JsonQuery(const std::string& scratchDir, const std::string& text, const std::string& expression);

// The same for several (text, expression) pairs in one run of the parser
// (it takes a second to start on a busy machine).
std::vector<std::string> JsonQueries(const std::string& scratchDir,
                                     const std::vector<std::pair<std::string, std::string>>& queries);

}  // namespace tavrix::testing
