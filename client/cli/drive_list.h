// The drives a card command names: "--drive 2" or, for the commands that
// prepare several cards at once, "--drive 0,2,3".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::cli {

// The numbers of a comma-separated list, in the order given.  False (with
// the reason in *why) for an empty item, a word that is no drive number, or
// a number named twice.
[[nodiscard]] bool ParseDriveList(const std::string& text, std::vector<std::uint32_t>* drives, std::string* why);

// One drive number (decimal, or 0x.. hex); false for anything else.
[[nodiscard]] bool ParseDriveNumber(const std::string& text, std::uint32_t* drive);

}  // namespace tavrix::cli
