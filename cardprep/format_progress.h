// How the card preparation moves the client's progress through the steps of
// a full format.
#pragma once

#include "core/progress.h"
#include "protocol/format_steps.h"

namespace cardprep {

inline void EnterStep(CProgress& progress, FormatStep step) { progress.SetStep(StepNumber(step), 1); }

}  // namespace cardprep
