// The bytes of a copy list file, for the tests that hand one to the service.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::testing {

// One record per (source, target) pair, in order; an empty source makes the
// target folder.  A pair that does not fit a record fails the running test.
std::vector<std::uint8_t> CopyListBytes(const std::vector<std::pair<std::string, std::string>>& records);

}  // namespace tavrix::testing
