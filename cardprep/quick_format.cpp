#include "cardprep/format_card.h"
#include "cardprep/card.h"
#include "cardprep/layout.h"
#include "disk/diskpart_runner.h"
#include "disk/physical_drive.h"

Status QuickFormat(cardprep::Card& card) {
  // The script would select disk -1, which the partitioning tool refuses
  // while the reply said success.
  if (!card.m_Drive.IsOpen()) return Fail(ERR_NO_DRIVE, "PHY:Format refused: no drive is open (OpenDrive first)\n");
  const int ran = RunDiskpart(card.m_Drive, cardprep::kQuickFormatScript, 0);
  // The client opens the drive again to see the new layout.
  card.m_Drive.Close();
  // The partitioning tool's lines say why.
  if (ran == 0) return Failure{ERR_PARTITIONING, ""};
  return Ok();
}
