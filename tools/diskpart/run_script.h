// Carries out a whole script, line by line.
#pragma once

#include <cstdio>
#include <string_view>

namespace diskpart {

// 0 when every line was carried out (or failed with "noerr"), else 1: the
// first line that fails without "noerr" stops the script, with a message on
// `errors`.  Listings go to `out`.
[[nodiscard]] int RunScript(std::string_view script, std::FILE* out, std::FILE* errors);

}  // namespace diskpart
