#include "cardprep/format_card.h"
#include "cardprep/format_error.h"
#include "cardprep/layout.h"
#include "disk/diskpart_runner.h"
#include "disk/physical_drive.h"

bool QuickFormat() {
  // The script would select disk -1, which the partitioning tool refuses
  // while the reply said success.
  if (!g_Drive.IsOpen()) {
    g_Drive.m_pProgress->Log("PHY:Format refused: no drive is open (OpenDrive first)\n");
    return cardprep::Fail(ERR_NO_DRIVE);
  }
  const int ran = RunDiskpart(cardprep::kQuickFormatScript, 0);
  // The client opens the drive again to see the new layout.
  g_Drive.Close();
  if (ran == 0) return cardprep::Fail(ERR_PARTITIONING);
  return true;
}
