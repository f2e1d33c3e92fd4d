// Host files through the Win32 file layer: UTF-8 paths with non-ASCII
// names, sizes, sparse growth, and the system helpers.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <cstring>
#include <numeric>
#include <vector>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/text.h"
#include "platform/win32/unbuffered.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::testing::MakeTempDir;
using tavrix::testing::RemoveTree;

TEST(Utf8ToWide, ConvertsUpToTheTerminator) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"", L""},
      {"card.img", L"card.img"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       L"Gr\u00FC\u00DFe"},                                             // accented Latin
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", L"\u65E5\u672C\u8A9E"},  // CJK
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},                            // outside the BMP: a surrogate pair
      {"ab\0cd", L"ab"},                                                // stops at the first NUL
      {"a\xFF"
       "b",
       L"a\uFFFD"
       "b"},  // an invalid byte is replaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), std::wstring(c.wide));
  }
}

TEST(Utf8ToWide, RoundTripsThroughWideToUtf8) {
  const std::string text =
      "C:\\Daten\\Gr\xC3\xBC\xC3\x9F"
      "e\\\xE6\x97\xA5\xE6\x9C\xAC.txt";
  EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(text)), text);
}

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
  void TearDown() override { RemoveTree(m_dir); }

  static bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  static bool WriteAll(platform::Handle h, const std::string& bytes) {
    std::uint32_t done = 0;
    return platform::Write(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done) && done == bytes.size();
  }

  std::string m_dir = MakeTempDir();
};

// A file named with accented and CJK characters: created, written, read back
// and deleted through UTF-8 paths; its existence is checked through the
// wide-character name written out independently.
TEST_F(HostFiles, NonAsciiNameIsCreatedReadAndDeleted) {
  const std::string name = "K\xC3\xA4rtchen-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-\xC3\xA9t\xC3\xA9.bin";
  const std::wstring wideName = L"K\u00E4rtchen-\u65E5\u672C\u8A9E-\u00E9t\u00E9.bin";
  const std::string path = m_dir + name;
  const std::wstring widePath = platform::Utf8ToWide(m_dir) + wideName;
  std::string content(70000, '\0');
  std::iota(content.begin(), content.end(), 'a');

  const platform::Handle out = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(out));
  ASSERT_TRUE(WriteAll(out, content));
  platform::Close(out);
  EXPECT_TRUE(Exists(widePath));

  const platform::Handle in = platform::OpenHostFile(path, platform::FileAccess::ReadExisting);
  ASSERT_TRUE(platform::IsValid(in));
  std::uint64_t size = 0;
  ASSERT_TRUE(platform::GetSize(in, &size));
  EXPECT_EQ(size, content.size());
  std::string back(content.size(), '\0');
  std::uint32_t got = 0;
  ASSERT_TRUE(platform::Seek(in, 0));
  ASSERT_TRUE(platform::Read(in, back.data(), static_cast<std::uint32_t>(back.size()), &got));
  EXPECT_EQ(got, content.size());
  EXPECT_EQ(back, content);
  // At the end a read moves nothing and succeeds.
  ASSERT_TRUE(platform::Read(in, back.data(), 16, &got));
  EXPECT_EQ(got, 0u);
  platform::Close(in);

  EXPECT_TRUE(platform::DeleteHostFile(path));
  EXPECT_FALSE(Exists(widePath));
  EXPECT_FALSE(platform::DeleteHostFile(path));
}

TEST_F(HostFiles, OpeningModes) {
  const std::string path = m_dir + "\xC3\xB8re.txt";
  EXPECT_FALSE(platform::IsValid(platform::OpenHostFile(path, platform::FileAccess::ReadExisting)));
  EXPECT_FALSE(platform::IsValid(platform::OpenHostFile(path, platform::FileAccess::ReadWriteExisting)));
  EXPECT_FALSE(platform::IsValid(platform::OpenHostFile("", platform::FileAccess::CreateAlways)));

  platform::Handle h = platform::OpenHostFile(path, platform::FileAccess::CreateNew);
  ASSERT_TRUE(platform::IsValid(h));
  ASSERT_TRUE(WriteAll(h, "first"));
  platform::Close(h);
  // A name that exists is never taken over by CreateNew.
  EXPECT_FALSE(platform::IsValid(platform::OpenHostFile(path, platform::FileAccess::CreateNew)));

  h = platform::OpenHostFile(path, platform::FileAccess::ReadWriteExisting);
  ASSERT_TRUE(platform::IsValid(h));
  std::uint64_t size = 0;
  ASSERT_TRUE(platform::GetSize(h, &size));
  EXPECT_EQ(size, 5u);
  ASSERT_TRUE(platform::Seek(h, 5));
  ASSERT_TRUE(WriteAll(h, "+more"));
  ASSERT_TRUE(platform::GetSize(h, &size));
  EXPECT_EQ(size, 10u);
  platform::Close(h);

  // CreateAlways empties an existing file.
  h = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(h));
  ASSERT_TRUE(platform::GetSize(h, &size));
  EXPECT_EQ(size, 0u);
  platform::Close(h);
}

TEST_F(HostFiles, SetFileLengthKeepsThePosition) {
  const std::string path = m_dir + "image.bin";
  const platform::Handle h = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(h));
  ASSERT_TRUE(WriteAll(h, "abc"));
  const std::uint64_t length = (64ull << 20) + 3;
  ASSERT_TRUE(platform::SetFileLength(h, length));
  std::uint64_t size = 0;
  ASSERT_TRUE(platform::GetSize(h, &size));
  EXPECT_EQ(size, length);
  // Still just after "abc".
  ASSERT_TRUE(WriteAll(h, "d"));
  ASSERT_TRUE(platform::Seek(h, 0));
  char head[4] = {};
  std::uint32_t got = 0;
  ASSERT_TRUE(platform::Read(h, head, 4, &got));
  EXPECT_EQ(std::string(head, 4), "abcd");
  // The grown part reads as zeros.
  std::vector<char> tail(4096, 'x');
  ASSERT_TRUE(platform::Seek(h, length - tail.size()));
  ASSERT_TRUE(platform::Read(h, tail.data(), static_cast<std::uint32_t>(tail.size()), &got));
  EXPECT_EQ(got, tail.size());
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\0'), static_cast<long>(tail.size()));
  // Shrinking works too.
  ASSERT_TRUE(platform::SetFileLength(h, 2));
  ASSERT_TRUE(platform::GetSize(h, &size));
  EXPECT_EQ(size, 2u);
  EXPECT_FALSE(platform::Seek(h, 1ull << 63));
  platform::Close(h);
}

// A caller's unaligned buffer on an unbuffered handle goes through aligned
// memory in pieces; what arrives must be exactly what was sent.
TEST_F(HostFiles, UnalignedBuffersOnUnbufferedHandlesKeepTheirData) {
  const std::string path = m_dir + "raw.bin";
  const platform::Handle h = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(h));
  platform::win32::RememberUnbuffered(reinterpret_cast<HANDLE>(h));
  const std::uint32_t size = (3u << 20) / 2 + 512;  // more than one piece of 1 MiB
  std::vector<std::uint8_t> storage(size + 1);
  std::uint8_t* unaligned = storage.data() + 1;
  for (std::uint32_t i = 0; i < size; ++i) unaligned[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::uint32_t done = 0;
  ASSERT_TRUE(platform::Write(h, unaligned, size, &done));
  EXPECT_EQ(done, size);
  std::vector<std::uint8_t> back(size + 3);
  ASSERT_TRUE(platform::Seek(h, 0));
  ASSERT_TRUE(platform::Read(h, back.data() + 3, size, &done));
  EXPECT_EQ(done, size);
  EXPECT_EQ(std::memcmp(back.data() + 3, unaligned, size), 0);
  // Short at the end of the file: the count says how much came.
  ASSERT_TRUE(platform::Seek(h, size - 100));
  ASSERT_TRUE(platform::Read(h, back.data() + 3, 4096, &done));
  EXPECT_EQ(done, 100u);
  platform::Close(h);
  EXPECT_FALSE(platform::win32::IsUnbuffered(reinterpret_cast<HANDLE>(h)));
}

// Only the creating user is let into a file made with CreateNew.  Windows
// reports back the one entry; Wine keeps file access as owner permission
// bits and reports them with an entry for the system account, but never an
// entry for everyone, as it does for a file made with default security.
TEST_F(HostFiles, CreateNewFileIsTheOwnersOnly) {
  const std::string path = m_dir + "formatdata";
  const platform::Handle h = platform::OpenHostFile(path, platform::FileAccess::CreateNew);
  ASSERT_TRUE(platform::IsValid(h));
  platform::Close(h);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ACL* acl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(platform::Utf8ToWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &acl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(acl, nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<std::uint8_t> userRecord(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, userRecord.data(), static_cast<DWORD>(userRecord.size()), &size));
  CloseHandle(token);
  const PSID user = reinterpret_cast<TOKEN_USER*>(userRecord.data())->User.Sid;

  bool userAllowed = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, user)) {
      userAllowed = true;
    } else {
      EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i << " lets somebody else in";
    }
  }
  EXPECT_TRUE(userAllowed);
  LocalFree(descriptor);
}

// A client's host file is taken only when it is a file on a disk: a
// character device (NUL) only where the use allows one, never a pipe or a
// folder; the temporary image never through a reparse point.
TEST_F(HostFiles, ClientFilesAreTakenOnlyWhenOfTheirKind) {
  const std::string file = m_dir + "file.bin";
  {
    const platform::Handle h = platform::OpenHostFile(file, platform::FileAccess::CreateAlways);
    ASSERT_TRUE(platform::IsValid(h));
    ASSERT_TRUE(WriteAll(h, "content"));
    platform::Close(h);
  }
  const std::string folder = m_dir + "folder";
  ASSERT_TRUE(CreateDirectoryW(platform::Utf8ToWide(folder).c_str(), nullptr));
  const std::string pipeName = "\\\\.\\pipe\\tavrix-host-files-" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(platform::Utf8ToWide(pipeName).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  using platform::HostFileKind;
  using platform::HostFileRule;
  struct Case {
    std::string path;
    platform::FileAccess access;
    HostFileRule rule;
    HostFileKind kind;
    bool taken;
  };
  const Case cases[] = {
      {file, platform::FileAccess::ReadExisting, HostFileRule::RegularOnly, HostFileKind::Regular, true},
      {"NUL", platform::FileAccess::CreateAlways, HostFileRule::RegularOrCharDevice, HostFileKind::CharDevice, true},
      {"NUL", platform::FileAccess::ReadExisting, HostFileRule::RegularOnly, HostFileKind::CharDevice, false},
      {"NUL", platform::FileAccess::ReadWriteExisting, HostFileRule::RegularNotALink, HostFileKind::CharDevice, false},
      {pipeName, platform::FileAccess::ReadExisting, HostFileRule::RegularOnly, HostFileKind::Fifo, false},
      {folder, platform::FileAccess::ReadExisting, HostFileRule::RegularOnly, HostFileKind::Directory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HostFileKind kind = HostFileKind::NotOpened;
    const platform::Handle h = platform::OpenClientFile(c.path, c.access, c.rule, &kind);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(platform::IsValid(h), c.taken);
    if (platform::IsValid(h)) platform::Close(h);
  }
  CloseHandle(server);
  EXPECT_TRUE(Exists(platform::Utf8ToWide(folder)));

  // A symbolic link to the file is never taken as the temporary image (where
  // links can be made at all).  Where the system follows it for reading
  // (Windows; Wine makes links it does not open), it is named as a link.
  const std::string link = m_dir + "link.bin";
  if (!CreateSymbolicLinkW(platform::Utf8ToWide(link).c_str(), platform::Utf8ToWide(file).c_str(), 0)) return;
  HostFileKind kind = HostFileKind::NotOpened;
  platform::Handle h =
      platform::OpenClientFile(link, platform::FileAccess::ReadExisting, HostFileRule::RegularOnly, &kind);
  const bool followed = platform::IsValid(h);
  if (followed) platform::Close(h);
  h = platform::OpenClientFile(link, platform::FileAccess::ReadWriteExisting, HostFileRule::RegularNotALink, &kind);
  EXPECT_FALSE(platform::IsValid(h));
  if (followed) {
    EXPECT_EQ(kind, HostFileKind::SymbolicLink);
  }
  if (platform::IsValid(h)) platform::Close(h);
}

TEST_F(HostFiles, OnlyTheFileTakenIsDeleted) {
  const std::string path = m_dir + "ext4.img";
  platform::FileIdentity taken;
  platform::HostFileKind kind = platform::HostFileKind::NotOpened;
  platform::Handle h = platform::OpenClientFile(path, platform::FileAccess::CreateAlways,
                                                platform::HostFileRule::RegularNotALink, &kind, &taken);
  ASSERT_TRUE(platform::IsValid(h));
  platform::Close(h);
  platform::FileIdentity examined;
  EXPECT_EQ(platform::ExamineHostPath(path, &examined), platform::HostFileKind::Regular);
  EXPECT_EQ(examined, taken);

  // Another file under the name: kept.
  ASSERT_TRUE(MoveFileW(platform::Utf8ToWide(path).c_str(), platform::Utf8ToWide(m_dir + "moved").c_str()));
  h = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(h));
  platform::Close(h);
  EXPECT_FALSE(platform::DeleteHostFileIfSame(path, taken));
  EXPECT_TRUE(Exists(platform::Utf8ToWide(path)));

  EXPECT_TRUE(platform::DeleteHostFileIfSame(m_dir + "moved", taken));
  EXPECT_FALSE(Exists(platform::Utf8ToWide(m_dir + "moved")));
  EXPECT_EQ(platform::ExamineHostPath(m_dir + "moved", &examined), platform::HostFileKind::NotOpened);
}

TEST(SystemHelpers, TempFolderIsUtf8WithATrailingBackslash) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string special = dir + "Z\xC3\xBCrich temp\\";
  ASSERT_TRUE(CreateDirectoryW(platform::Utf8ToWide(special).c_str(), nullptr));
  wchar_t saved[MAX_PATH] = {};
  const DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH);
  SetEnvironmentVariableW(L"TMP", platform::Utf8ToWide(special.substr(0, special.size() - 1)).c_str());
  const std::string folder = platform::TempFolder();
  SetEnvironmentVariableW(L"TMP", had > 0 && had < MAX_PATH ? saved : nullptr);

  EXPECT_EQ(folder, special);
  const platform::Handle h = platform::OpenHostFile(folder + "formatdata", platform::FileAccess::CreateNew);
  EXPECT_TRUE(platform::IsValid(h));
  platform::Close(h);
  RemoveTree(dir);
  EXPECT_EQ(platform::TempFolder().back(), '\\');
}

TEST(SystemHelpers, ExecutableFolderHoldsThisProgram) {
  const std::string folder = platform::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(platform::Utf8ToWide(folder), std::wstring(self).substr(0, std::wstring(self).find_last_of(L'\\') + 1));
}

TEST(SystemHelpers, ErrorsClockAndBuffers) {
  platform::SetLastError(1234);
  EXPECT_EQ(platform::LastError(), 1234u);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_TRUE(platform::IsDeviceGoneError(55));
  for (const std::uint32_t other : {0u, 2u, 5u, 21u, 1167u}) EXPECT_FALSE(platform::IsDeviceGoneError(other)) << other;

  const std::uint32_t before = platform::TickCountMs();
  platform::SleepMs(60);
  EXPECT_GE(platform::TickCountMs() - before, 40u);

  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{1040}, std::size_t{1} << 20}) {
    auto* p = static_cast<std::uint8_t*>(platform::AllocateIoBuffer(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(std::count(p, p + size, 0), static_cast<long>(size));
    platform::FreeIoBuffer(p);
  }
}

// Two draws of the random source: filled (not left zero) and different.
TEST(SystemHelpers, RandomBytes) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(platform::RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(platform::RandomBytes(b.data(), b.size()));
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 64);
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::RandomBytes(a.data(), 0));
}

}  // namespace
