// Drives and volumes as far as Wine shows them: no physical drive opens, the
// drive letters are those of the system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <windows.h>

#include "platform/platform.h"

namespace {

TEST(Drives, NoPhysicalDriveUnderWine) {
  for (const int drive : {-1, 0, 1, 63}) {
    SCOPED_TRACE(drive);
    const platform::Handle query = platform::OpenDriveForQuery(drive);
    const platform::Handle io = platform::OpenDriveForIo(drive);
    // Should a drive open after all, it must not count as a removable medium.
    EXPECT_FALSE(platform::IsValid(query) && platform::QueryRemovableMedia(query));
    platform::Close(query);
    platform::Close(io);
  }
}

TEST(Drives, QueriesOnAnInvalidHandleFail) {
  EXPECT_FALSE(platform::QueryRemovableMedia(platform::kInvalidHandle));
  platform::WholeDrivePartition info{1, 2, 3};
  EXPECT_FALSE(platform::QueryWholeDrivePartition(platform::kInvalidHandle, &info));
}

TEST(Drives, DriveTableEntriesAreRefused) {
  std::string error;
  EXPECT_TRUE(platform::ConfigureDrives({}, &error));
  EXPECT_FALSE(platform::ConfigureDrives({"0=C:\\card.img"}, &error));
  EXPECT_NE(error.find("0=C:\\card.img"), std::string::npos) << error;
}

TEST(Drives, AnotherHoldersOpenIsTold) {
  EXPECT_TRUE(platform::IsDriveInUseError(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(platform::IsDriveInUseError(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(platform::IsDriveInUseError(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(platform::IsDriveInUseError(ERROR_ACCESS_DENIED));
}

// No physical drive opens under Wine; a file stands in for one.  Whatever disk
// number Wine gives it, the claim keeps its word: refused with a reason, or
// taken with none, and given back so that the volume of the temporary folder
// stays usable.
TEST(Drives, ClaimingAndReleasingVolumesKeepsItsWord) {
  wchar_t folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring path = std::wstring(folder) + L"tavrix-claim-test.bin";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string mountPoint = "unchanged";
  const bool claimed = platform::ClaimDriveVolumes(reinterpret_cast<platform::Handle>(file), &mountPoint);
  EXPECT_EQ(claimed, mountPoint.empty()) << mountPoint;
  EXPECT_EQ(platform::MountedFileSystemOf(reinterpret_cast<platform::Handle>(file)), "");
  platform::ReleaseDriveVolumes(reinterpret_cast<platform::Handle>(file));
  platform::ReleaseDriveVolumes(reinterpret_cast<platform::Handle>(file));  // nothing left to give back
  CloseHandle(file);
  const std::wstring other = std::wstring(folder) + L"tavrix-claim-after.bin";
  const HANDLE after =
      CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  if (after != INVALID_HANDLE_VALUE) CloseHandle(after);
}

// The letters in the system's order, checked against the drive bit mask.
TEST(Volumes, LettersAreTheSystemsDrives) {
  const std::vector<char> letters = platform::SystemVolumes().LogicalDriveLetters();
  const DWORD mask = GetLogicalDrives();
  std::vector<char> expected;
  for (int i = 0; i < 26; ++i) {
    if (mask & (1u << i)) expected.push_back(static_cast<char>('A' + i));
  }
  EXPECT_EQ(letters, expected);
  EXPECT_FALSE(letters.empty());
}

TEST(Volumes, NoLabelAndNoExtentForAMissingVolume) {
  char letter = 0;
  for (char c = 'Z'; c >= 'D' && letter == 0; --c) {
    if ((GetLogicalDrives() & (1u << (c - 'A'))) == 0) letter = c;
  }
  ASSERT_NE(letter, 0);
  char label[32];
  std::memset(label, 0, sizeof label);
  platform::SystemVolumes().ReadLabel(letter, label);
  EXPECT_EQ(std::string(label, sizeof label), std::string(32, '\0'));
  std::uint32_t disk = 7;
  std::uint64_t offset = 9;
  EXPECT_FALSE(platform::SystemVolumes().FirstExtent(letter, &disk, &offset));
}

// The label is read from the volume's root; the label set here must come back.
TEST(Volumes, LabelOfTheSystemDrive) {
  wchar_t oldLabel[64] = {};
  GetVolumeInformationW(L"C:\\", oldLabel, 64, nullptr, nullptr, nullptr, nullptr, 0);
  wchar_t check[64] = {};
  if (!SetVolumeLabelW(L"C:\\", L"TAVRIXTEST") ||
      !GetVolumeInformationW(L"C:\\", check, 64, nullptr, nullptr, nullptr, nullptr, 0) ||
      std::wstring(check) != L"TAVRIXTEST") {
    SetVolumeLabelW(L"C:\\", oldLabel);
    GTEST_SKIP() << "volume labels cannot be set here (Wine keeps none for C:)";
  }
  char label[32];
  std::memset(label, 0, sizeof label);
  platform::SystemVolumes().ReadLabel('C', label);
  SetVolumeLabelW(L"C:\\", oldLabel);
  EXPECT_EQ(std::string(label, strnlen(label, sizeof label)), "TAVRIXTEST");
}

// A card image is held through the share mode of its open: readers share
// it, a writer has it alone, whoever comes first, and the hold ends with
// the handle.
TEST(Drives, ReadersShareAHeldImageAWriterHasItAlone) {
  wchar_t folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  char narrow[MAX_PATH * 3] = {};
  ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, folder, -1, narrow, sizeof narrow, nullptr, nullptr), 0);
  const std::string path = std::string(narrow) + "tavrix-hold-test.img";
  const platform::Handle made = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(made));
  platform::Close(made);
  using platform::CardUse;
  struct Case {
    CardUse first, second;
    bool shared;
  };
  for (const Case& c : {Case{CardUse::Read, CardUse::Read, true}, Case{CardUse::Read, CardUse::Write, false},
                        Case{CardUse::Write, CardUse::Read, false}, Case{CardUse::Write, CardUse::Write, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + " then " + std::to_string(static_cast<int>(c.second)));
    platform::CardRefusal refusal;
    const platform::Handle first = platform::HoldCard(path, c.first, &refusal);
    ASSERT_TRUE(platform::IsValid(first));
    const platform::Handle second = platform::HoldCard(path, c.second, &refusal);
    EXPECT_EQ(platform::IsValid(second), c.shared);
    if (!c.shared) {
      EXPECT_EQ(refusal.reason, platform::CardRefusal::Reason::InUse);
    }
    platform::Close(second);
    platform::Close(first);
  }
  platform::CardRefusal refusal;
  const platform::Handle again = platform::HoldCard(path, CardUse::Write, &refusal);
  EXPECT_TRUE(platform::IsValid(again));
  platform::Close(again);
  EXPECT_TRUE(platform::DeleteHostFile(path));
  EXPECT_FALSE(platform::IsValid(platform::HoldCard(path, CardUse::Read, &refusal)));
  EXPECT_EQ(refusal.reason, platform::CardRefusal::Reason::NotOpened);
}

}  // namespace
