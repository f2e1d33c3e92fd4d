// What the progress display knows about a command's steps: the name of each
// step the progress frames pass through and, where the client can know it,
// how many bytes the step moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::cli {

struct ProgressStep {
  std::string name;
  int copies = 1;           // the step writes its data this many times, one after the other ("boot image 2/3")
  std::uint64_t bytes = 0;  // bytes of all copies together; 0 when unknown
  bool unpacks = false;     // the image is a container: the step's first positions are its unpacking
};

struct ProgressDisplay {
  // By step number; the frames' per mille spans steps.size() steps.  Empty:
  // the display shows the percent alone.
  std::vector<ProgressStep> steps;
};

// The line the display draws for `perMille` after `elapsedMs` (also used
// off a terminal, without the bar).  `columns` 0: no width limit and no bar.
std::string ProgressLine(const ProgressDisplay* display, std::uint32_t perMille, std::uint32_t elapsedMs,
                         std::uint32_t stepElapsedMs, int columns);

// Ctrl-C: says what goes on without the client, deletes `temporaryFile` (if
// not empty) and ends the process.
void InstallInterruptHandler(const std::string& temporaryFile);

}  // namespace tavrix::cli
