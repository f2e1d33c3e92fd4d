#include "cardprep/format_card.h"
#include "cardprep/format_error.h"
#include "cardprep/layout.h"
#include "disk/diskpart_runner.h"
#include "disk/physical_drive.h"

bool QuickFormat() {
  const int ran = RunDiskpart(cardprep::kQuickFormatScript, 0);
  // The client opens the drive again to see the new layout.
  g_Drive.Close();
  if (ran == 0) return cardprep::Fail(ERR_PARTITIONING);
  return true;
}
