#include "cardprep/format_card.h"
#include "cardprep/format_inputs.h"
#include "cardprep/format_progress.h"
#include "cardprep/layout.h"
#include "disk/diskpart_runner.h"
#include "disk/letter_cache.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "platform/platform.h"
#include "protocol/card_partition.h"

Status FullFormat(cardprep::Card& card, const cardprep::FormatRequest& request) {
  CProgress& progress = card.Progress();
  card.m_Started = false;
  // A drive that cannot be read now leaves a cleared record, which the
  // layout stage (reading it again) does not take for the card's layout.
  static_cast<void>(QueryDriveInfo(card.m_Drive.m_nDrive, &card.m_Drive.m_Info));
  const auto sectors = static_cast<std::uint32_t>(
      static_cast<std::int64_t>(card.m_Drive.m_Info.Length[Entry(CardPartition::Whole)]) / 512);
  const std::uint32_t started = platform::TickCountMs();
  progress.Log("PHY:Format %u sectors\n", static_cast<unsigned>(sectors));
  progress.SetTotal(FormatStepCount(request.verify));
  cardprep::EnterStep(progress, FormatStep::Layout);
  progress.SetPos(100);

  cardprep::TemporaryImage ext4Image;
  Status prepared = cardprep::CheckFormatInputs(request, &ext4Image);
  if (prepared) prepared = PrepareCard(card, request, ext4Image);
  // The client reads the line before the time line as the reason.
  TellReason(progress, prepared);

  // Also after a failure: no temporary image stays behind, and the hidden
  // partitions do not keep the letters the system gave them meanwhile.
  // None of these can change the result any more: the image may never have
  // been made, and a card without a readable layout or script has no
  // letters to lose.  Only the file the format took is deleted: whatever
  // has taken its name since (or stood there, refused) is not ours.
  if (ext4Image.ours) static_cast<void>(platform::DeleteHostFileIfSame(ext4Image.path, *ext4Image.ours));
  ClearLetterCache();
  static_cast<void>(QueryDriveInfo(card.m_Drive.m_nDrive, &card.m_Drive.m_Info));
  static_cast<void>(RunDiskpart(card.m_Drive, cardprep::kRemoveLettersScript, 1));
  progress.SetStep(FormatStepCount(request.verify), 1);
  if (card.m_Started) progress.Log("PHY:%dms Format done\n", static_cast<int>(platform::TickCountMs() - started));
  return prepared;
}
