// The calls that Wine cannot carry out for real (raw drives, volume extents,
// diskpart) are intercepted in this test executable's import table: the
// tests check the exact arguments handed to Windows and how the answers are
// read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h>

#include "disk/letter_cache.h"
#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "platform/platform.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/win32/import_hook.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::testing::ImportHook;

struct OpenCall {
  std::string path;
  DWORD access = 0, share = 0, disposition = 0, flags = 0;
  bool noSecurity = false, noTemplate = false;
};

struct IoctlCall {
  DWORD code = 0;
  bool noInput = false;
  DWORD outSize = 0;
  bool synchronous = false;
};

struct LabelCall {
  std::string root;
  DWORD nameSize = 0;
  bool noSerial = false, noMaxComponent = false, flagsOut = false, noFsName = false;
};

struct LaunchCall {
  std::string application, commandLine;
  bool inheritHandles = false;
  DWORD creationFlags = 0, startupFlags = 0;
  WORD show = 0;
  bool outputAndErrorShared = false, inputGiven = false, noDirectory = false;
};

// What the fake system answers, and what it was asked.
struct FakeSystem {
  std::string backingFile;  // the real file that stands for every opened device
  bool openFails = false;
  std::optional<MEDIA_TYPE> mediaType = RemovableMedia;  // none: the query fails
  std::optional<PARTITION_INFORMATION> partition;
  std::map<char, DISK_EXTENT> extents;  // a volume without one here spans more than one
  std::string roots;                    // with its NULs
  std::optional<std::string> label;
  bool launchFails = false;
  HANDLE launched = nullptr;

  std::vector<OpenCall> opens;
  std::vector<IoctlCall> ioctls;
  std::vector<DWORD> rootListSizes;
  std::vector<LabelCall> labels;
  std::vector<LaunchCall> launches;
  std::vector<DWORD> waits;  // time-outs of waits on the launched process
};

FakeSystem* g_fake = nullptr;
ImportHook* g_createFile = nullptr;
ImportHook* g_deviceIo = nullptr;
ImportHook* g_wait = nullptr;

bool IsDevicePath(const char* path) { return std::strncmp(path, "\\\\.\\", 4) == 0; }

HANDLE WINAPI FakeCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE templateFile) {
  if (!IsDevicePath(path)) {
    return g_createFile->Original<decltype(&CreateFileA)>()(path, access, share, security, disposition, flags,
                                                            templateFile);
  }
  g_fake->opens.push_back({path, access, share, disposition, flags, security == nullptr, templateFile == nullptr});
  if (g_fake->openFails) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(platform::Utf8ToWide(g_fake->backingFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL WINAPI FakeDeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
  if (code != IOCTL_DISK_GET_DRIVE_GEOMETRY && code != IOCTL_DISK_GET_PARTITION_INFO &&
      code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
    return g_deviceIo->Original<decltype(&DeviceIoControl)>()(h, code, in, inSize, out, outSize, returned, overlapped);
  }
  g_fake->ioctls.push_back({code, in == nullptr && inSize == 0, outSize, overlapped == nullptr});
  const auto extent = g_fake->extents.find(g_fake->opens.empty()                     ? '?'
                                           : g_fake->opens.back().path.back() == ':' ? g_fake->opens.back().path[4]
                                                                                     : '?');
  if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
    if (!g_fake->mediaType || outSize < sizeof(DISK_GEOMETRY)) return SetLastError(ERROR_NOT_READY), FALSE;
    DISK_GEOMETRY geometry{};
    geometry.MediaType = *g_fake->mediaType;
    geometry.BytesPerSector = 512;
    std::memcpy(out, &geometry, sizeof geometry);
    *returned = sizeof geometry;
    return TRUE;
  }
  if (code == IOCTL_DISK_GET_PARTITION_INFO) {
    if (!g_fake->partition || outSize < sizeof(PARTITION_INFORMATION)) return SetLastError(ERROR_NOT_READY), FALSE;
    std::memcpy(out, &*g_fake->partition, sizeof(PARTITION_INFORMATION));
    *returned = sizeof(PARTITION_INFORMATION);
    return TRUE;
  }
  VOLUME_DISK_EXTENTS extents{};
  if (extent == g_fake->extents.end()) {
    // Room for one extent only: a volume of more extents does not fit.
    extents.NumberOfDiskExtents = 2;
    if (outSize >= sizeof extents) std::memcpy(out, &extents, sizeof extents);
    return SetLastError(ERROR_MORE_DATA), FALSE;
  }
  if (outSize < sizeof extents) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
  extents.NumberOfDiskExtents = 1;
  extents.Extents[0] = extent->second;
  std::memcpy(out, &extents, sizeof extents);
  *returned = sizeof extents;
  return TRUE;
}

DWORD WINAPI FakeGetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
  g_fake->rootListSizes.push_back(size);
  const DWORD needed = static_cast<DWORD>(g_fake->roots.size());  // with the closing NUL
  if (needed > size) return needed;
  std::memcpy(buffer, g_fake->roots.data(), needed);
  return needed - 1;
}

BOOL WINAPI FakeGetVolumeInformationA(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial, LPDWORD maxComponent,
                                      LPDWORD flags, LPSTR fsName, DWORD fsNameSize) {
  g_fake->labels.push_back({root, nameSize, serial == nullptr, maxComponent == nullptr, flags != nullptr,
                            fsName == nullptr && fsNameSize == 0});
  if (!g_fake->label || g_fake->label->size() + 1 > nameSize) return SetLastError(ERROR_NOT_READY), FALSE;
  std::memcpy(name, g_fake->label->c_str(), g_fake->label->size() + 1);
  return TRUE;
}

BOOL WINAPI FakeCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                               BOOL inheritHandles, DWORD creationFlags, LPVOID, LPCWSTR directory,
                               LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
  LaunchCall call;
  call.application = application != nullptr ? platform::WideToUtf8(application) : "(null)";
  call.commandLine = commandLine != nullptr ? platform::WideToUtf8(commandLine) : "(null)";
  call.inheritHandles = inheritHandles != FALSE;
  call.creationFlags = creationFlags;
  call.startupFlags = startup->dwFlags;
  call.show = startup->wShowWindow;
  call.outputAndErrorShared = startup->hStdOutput != nullptr && startup->hStdOutput == startup->hStdError;
  call.inputGiven = startup->hStdInput != nullptr && startup->hStdInput != INVALID_HANDLE_VALUE;
  call.noDirectory = directory == nullptr;
  g_fake->launches.push_back(call);
  if (g_fake->launchFails) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  g_fake->launched = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // stands for the ended process
  process->hProcess = g_fake->launched;
  process->hThread = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  process->dwProcessId = process->dwThreadId = 0;
  return TRUE;
}

DWORD WINAPI FakeWaitForSingleObject(HANDLE h, DWORD ms) {
  if (g_fake != nullptr && h == g_fake->launched && h != nullptr) g_fake->waits.push_back(ms);
  return g_wait->Original<decltype(&WaitForSingleObject)>()(h, ms);
}

class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.empty());
    m_fake.backingFile = m_dir + "device.bin";
    const HANDLE f = CreateFileW(platform::Utf8ToWide(m_fake.backingFile).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    g_fake = &m_fake;
    g_createFile = &m_createFile;
    g_deviceIo = &m_deviceIo;
    g_wait = &m_wait;
    for (const ImportHook* hook : {&m_createFile, &m_deviceIo, &m_rootList, &m_volumeInfo, &m_launch, &m_wait}) {
      ASSERT_TRUE(hook->Installed());
    }
  }
  void TearDown() override {
    g_fake = nullptr;
    tavrix::testing::RemoveTree(m_dir);
  }

  static bool HandleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
  }

  std::string m_dir = tavrix::testing::MakeTempDir();
  FakeSystem m_fake;
  ImportHook m_createFile{"kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&FakeCreateFileA)};
  ImportHook m_deviceIo{"kernel32.dll", "DeviceIoControl", reinterpret_cast<void*>(&FakeDeviceIoControl)};
  ImportHook m_rootList{"kernel32.dll", "GetLogicalDriveStringsA",
                        reinterpret_cast<void*>(&FakeGetLogicalDriveStringsA)};
  ImportHook m_volumeInfo{"kernel32.dll", "GetVolumeInformationA", reinterpret_cast<void*>(&FakeGetVolumeInformationA)};
  ImportHook m_launch{"kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&FakeCreateProcessW)};
  ImportHook m_wait{"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&FakeWaitForSingleObject)};
};

TEST_F(SystemCalls, DriveOpenedForQueriesIsReadOnly) {
  const platform::Handle h = platform::OpenDriveForQuery(12);
  ASSERT_TRUE(platform::IsValid(h));
  platform::Close(h);
  ASSERT_EQ(m_fake.opens.size(), 1u);
  const OpenCall& call = m_fake.opens[0];
  EXPECT_EQ(call.path, "\\\\.\\PhysicalDrive12");
  EXPECT_EQ(call.access, static_cast<DWORD>(GENERIC_READ));
  EXPECT_EQ(call.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(call.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(call.flags, 1u);  // FILE_ATTRIBUTE_READONLY
  EXPECT_TRUE(call.noSecurity);
  EXPECT_TRUE(call.noTemplate);

  m_fake.openFails = true;
  EXPECT_FALSE(platform::IsValid(platform::OpenDriveForQuery(13)));
  EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Raw I/O goes write-through and unbuffered; an unaligned buffer of a caller
// still moves its bytes through that handle.
TEST_F(SystemCalls, DriveOpenedForIoIsWriteThroughAndUnbuffered) {
  const platform::Handle h = platform::OpenDriveForIo(3);
  ASSERT_TRUE(platform::IsValid(h));
  ASSERT_EQ(m_fake.opens.size(), 1u);
  const OpenCall& call = m_fake.opens[0];
  EXPECT_EQ(call.path, "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(call.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  // Others may read the drive meanwhile, but no second writer opens it.
  EXPECT_EQ(call.share, static_cast<DWORD>(FILE_SHARE_READ));
  EXPECT_EQ(call.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(call.flags, 0xA0000000u);
  EXPECT_TRUE(call.noSecurity);

  std::vector<std::uint8_t> storage(8 * 512 + 1);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  std::uint32_t done = 0;
  ASSERT_TRUE(platform::Seek(h, 4096));
  ASSERT_TRUE(platform::Write(h, storage.data() + 1, 8 * 512, &done));
  EXPECT_EQ(done, 8u * 512);
  std::vector<std::uint8_t> back(8 * 512 + 7);
  ASSERT_TRUE(platform::Seek(h, 4096));
  ASSERT_TRUE(platform::Read(h, back.data() + 7, 8 * 512, &done));
  EXPECT_EQ(done, 8u * 512);
  EXPECT_EQ(std::memcmp(back.data() + 7, storage.data() + 1, 8 * 512), 0);
  platform::Close(h);
}

TEST_F(SystemCalls, RemovableMediumByTheGeometryQuery) {
  struct Case {
    std::optional<MEDIA_TYPE> media;
    bool removable;
  };
  const Case cases[] = {{RemovableMedia, true}, {FixedMedia, false}, {Unknown, false}, {std::nullopt, false}};
  const platform::Handle h = platform::OpenDriveForQuery(1);
  ASSERT_TRUE(platform::IsValid(h));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media ? static_cast<int>(*c.media) : -1);
    m_fake.mediaType = c.media;
    m_fake.ioctls.clear();
    EXPECT_EQ(platform::QueryRemovableMedia(h), c.removable);
    ASSERT_EQ(m_fake.ioctls.size(), 1u);
    EXPECT_EQ(m_fake.ioctls[0].code, 0x00070000u);
    EXPECT_TRUE(m_fake.ioctls[0].noInput);
    EXPECT_EQ(m_fake.ioctls[0].outSize, 24u);
    EXPECT_TRUE(m_fake.ioctls[0].synchronous);
  }
  platform::Close(h);
}

TEST_F(SystemCalls, WholeDrivePartitionRecord) {
  const platform::Handle h = platform::OpenDriveForQuery(1);
  ASSERT_TRUE(platform::IsValid(h));
  platform::WholeDrivePartition info;
  EXPECT_FALSE(platform::QueryWholeDrivePartition(h, &info));  // the query fails

  PARTITION_INFORMATION partition{};
  partition.StartingOffset.QuadPart = 512;
  partition.PartitionLength.QuadPart = 15931539456LL;
  partition.PartitionType = 0xEE;
  m_fake.partition = partition;
  m_fake.ioctls.clear();
  ASSERT_TRUE(platform::QueryWholeDrivePartition(h, &info));
  EXPECT_EQ(info.startingOffset, 512u);
  EXPECT_EQ(info.length, 15931539456ull);
  EXPECT_EQ(info.type, 0xEEu);
  ASSERT_EQ(m_fake.ioctls.size(), 1u);
  EXPECT_EQ(m_fake.ioctls[0].code, 0x00074004u);
  EXPECT_TRUE(m_fake.ioctls[0].noInput);
  EXPECT_EQ(m_fake.ioctls[0].outSize, 32u);
  platform::Close(h);
}

TEST_F(SystemCalls, LettersFromTheRootList) {
  struct Case {
    std::string roots;
    std::vector<char> letters;
  };
  std::string all;
  for (char c = 'A'; c <= 'Z'; ++c) all += std::string{c, ':', '\\', '\0'};
  all += '\0';  // 105 characters: fits in 128
  const Case cases[] = {
      {std::string("C:\\\0E:\\\0F:\\\0\0", 13), {'C', 'E', 'F'}},
      {std::string("\0", 1), {}},
      {all, std::vector<char>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                              'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z'}},
      // A list that does not fit the 128 characters gives no letters.
      {all + std::string(40, 'x'), {}},
  };
  for (const Case& c : cases) {
    m_fake.roots = c.roots;
    m_fake.rootListSizes.clear();
    EXPECT_EQ(platform::SystemVolumes().LogicalDriveLetters(), c.letters);
    ASSERT_EQ(m_fake.rootListSizes.size(), 1u);
    EXPECT_EQ(m_fake.rootListSizes[0], 128u);
  }
}

TEST_F(SystemCalls, FirstExtentOfAVolume) {
  DISK_EXTENT extent{};
  extent.DiskNumber = 2;
  extent.StartingOffset.QuadPart = 1048576;
  extent.ExtentLength.QuadPart = 1 << 30;
  m_fake.extents['E'] = extent;
  std::uint32_t disk = 0;
  std::uint64_t offset = 0;
  ASSERT_TRUE(platform::SystemVolumes().FirstExtent('E', &disk, &offset));
  EXPECT_EQ(disk, 2u);
  EXPECT_EQ(offset, 1048576u);
  ASSERT_EQ(m_fake.opens.size(), 1u);
  EXPECT_EQ(m_fake.opens[0].path, "\\\\.\\E:");
  EXPECT_EQ(m_fake.opens[0].access, static_cast<DWORD>(GENERIC_READ));
  EXPECT_EQ(m_fake.opens[0].share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(m_fake.opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(m_fake.opens[0].flags, 1u);
  ASSERT_EQ(m_fake.ioctls.size(), 1u);
  EXPECT_EQ(m_fake.ioctls[0].code, 0x00560000u);
  EXPECT_TRUE(m_fake.ioctls[0].noInput);
  EXPECT_EQ(m_fake.ioctls[0].outSize, 32u);

  // More than one extent: skipped.
  disk = 9;
  EXPECT_FALSE(platform::SystemVolumes().FirstExtent('F', &disk, &offset));
  EXPECT_EQ(disk, 9u);
  // A volume that cannot be opened: skipped, without a query.
  m_fake.openFails = true;
  m_fake.ioctls.clear();
  EXPECT_FALSE(platform::SystemVolumes().FirstExtent('G', &disk, &offset));
  EXPECT_TRUE(m_fake.ioctls.empty());
}

TEST_F(SystemCalls, LabelFromTheVolumeRoot) {
  m_fake.label = "BOOT";
  char label[32];
  std::memset(label, 0, sizeof label);
  platform::SystemVolumes().ReadLabel('E', label);
  EXPECT_EQ(std::string(label, 32), std::string("BOOT") + std::string(28, '\0'));
  ASSERT_EQ(m_fake.labels.size(), 1u);
  const LabelCall& call = m_fake.labels[0];
  EXPECT_EQ(call.root, "E:\\");
  EXPECT_EQ(call.nameSize, 32u);
  EXPECT_TRUE(call.noSerial);
  EXPECT_TRUE(call.noMaxComponent);
  EXPECT_TRUE(call.flagsOut);
  EXPECT_TRUE(call.noFsName);

  // A label that cannot be read leaves the area as it was.
  m_fake.label.reset();
  std::memset(label, 0, sizeof label);
  platform::SystemVolumes().ReadLabel('F', label);
  EXPECT_EQ(std::string(label, 32), std::string(32, '\0'));
}

TEST_F(SystemCalls, PartitioningToolRunsHiddenAndIsWaitedFor) {
  const std::string script = "C:\\Users\\Card Admin\\AppData\\Local\\Temp\\formatdata";
  ASSERT_TRUE(platform::RunPartitionTool(script));
  ASSERT_EQ(m_fake.launches.size(), 1u);
  const LaunchCall& call = m_fake.launches[0];
  EXPECT_EQ(call.application, platform::win32::PartitionToolPath());
  EXPECT_EQ(call.commandLine, "\"" + platform::win32::PartitionToolPath() + "\" /s \"" + script + "\"");
  EXPECT_TRUE(call.inheritHandles) << "the output pipe is inherited";
  EXPECT_EQ(call.creationFlags, static_cast<DWORD>(CREATE_NO_WINDOW));
  EXPECT_EQ(call.startupFlags, static_cast<DWORD>(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW));
  EXPECT_EQ(call.show, SW_HIDE);
  EXPECT_TRUE(call.outputAndErrorShared);
  EXPECT_TRUE(call.inputGiven);
  EXPECT_TRUE(call.noDirectory);
  ASSERT_EQ(m_fake.waits.size(), 1u);
  EXPECT_EQ(m_fake.waits[0], INFINITE);
  EXPECT_FALSE(HandleIsOpen(m_fake.launched)) << "the process handle is closed after the wait";

  m_fake.launchFails = true;
  m_fake.waits.clear();
  EXPECT_FALSE(platform::RunPartitionTool(script));
  EXPECT_TRUE(m_fake.waits.empty());
}

// The shared drive code over the Win32 layer: a card with one MBR partition
// (the fake drive is an image file) is described, opened and written.
TEST_F(SystemCalls, CardLayoutAndSectorIoThroughTheWin32Layer) {
  constexpr std::uint64_t kCardBytes = 16u << 20;
  std::vector<std::uint8_t> mbr(512, 0);
  mbr[450] = 0x0C;
  mbr[454] = 0x00, mbr[455] = 0x20;  // first sector 8192
  mbr[458] = 0xE8, mbr[459] = 0x03;  // 1000 sectors
  mbr[510] = 0x55, mbr[511] = 0xAA;
  {
    const HANDLE f = CreateFileW(platform::Utf8ToWide(m_fake.backingFile).c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, mbr.data(), 512, &put, nullptr));
    LARGE_INTEGER end{};
    end.QuadPart = kCardBytes;
    ASSERT_TRUE(SetFilePointerEx(f, end, nullptr, FILE_BEGIN) && SetEndOfFile(f));
    CloseHandle(f);
  }
  PARTITION_INFORMATION whole{};
  whole.PartitionLength.QuadPart = kCardBytes;
  whole.PartitionType = 0x0C;
  m_fake.partition = whole;
  m_fake.roots = std::string("C:\\\0E:\\\0\0", 9);
  DISK_EXTENT system{}, card{};
  system.DiskNumber = 0;
  system.StartingOffset.QuadPart = 1048576;
  card.DiskNumber = 1;
  card.StartingOffset.QuadPart = 8192 * 512;
  m_fake.extents['C'] = system;
  m_fake.extents['E'] = card;
  m_fake.label = "CARD";

  ClearLetterCache();
  DriveInfo info;
  ASSERT_EQ(QueryDriveInfo(1, &info), 1);
  EXPECT_EQ(info.Drive, 1u);
  EXPECT_EQ(info.Length[0], kCardBytes);
  EXPECT_EQ(info.Type[0], 0x0Cu);
  EXPECT_EQ(info.Type[1], 0x0Cu);
  EXPECT_EQ(info.Offset[1], 8192u * 512);
  EXPECT_EQ(info.Length[1], 1000u * 512);
  EXPECT_EQ(info.Letter[0], 'E' - 'A');
  EXPECT_EQ(info.Letter[1], 'E' - 'A');
  EXPECT_EQ(std::string(info.Label.data()), "CARD");
  EXPECT_EQ(m_fake.opens.front().path, "\\\\.\\PhysicalDrive1");

  // A fixed disk is not offered.
  m_fake.mediaType = FixedMedia;
  EXPECT_EQ(QueryDriveInfo(1, &info), 0);
  CPhysicalDrive drive;
  EXPECT_FALSE(drive.Open(1));
  m_fake.mediaType = RemovableMedia;

  m_fake.opens.clear();
  ASSERT_TRUE(drive.Open(1));
  const bool rawOpen = std::any_of(m_fake.opens.begin(), m_fake.opens.end(), [](const OpenCall& call) {
    return call.path == "\\\\.\\PhysicalDrive1" && call.flags == 0xA0000000u;
  });
  EXPECT_TRUE(rawOpen) << "the drive is held open for raw I/O";
  {
    CPartition partition;
    ASSERT_TRUE(partition.SelectPartition(drive, 1, kLayoutRange, 0));
    auto* buffer = static_cast<std::uint8_t*>(platform::AllocateIoBuffer(1024));
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 1024; ++i) buffer[i] = static_cast<std::uint8_t>(i * 3 + 1);
    ASSERT_TRUE(partition.WriteSectors(10, 2, buffer));
    std::vector<std::uint8_t> copy(buffer, buffer + 1024);
    std::memset(buffer, 0, 1024);
    ASSERT_TRUE(partition.ReadSectors(10, 2, buffer));
    EXPECT_EQ(std::memcmp(buffer, copy.data(), 1024), 0);
    EXPECT_FALSE(partition.ReadSectors(999, 2, buffer)) << "past the end of the partition";
    platform::FreeIoBuffer(buffer);

    // The bytes are where the partition lies on the drive.
    const HANDLE f = CreateFileW(platform::Utf8ToWide(m_fake.backingFile).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at{};
    at.QuadPart = (8192 + 10) * 512;
    std::vector<std::uint8_t> onDisk(1024);
    DWORD got = 0;
    ASSERT_TRUE(SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && ReadFile(f, onDisk.data(), 1024, &got, nullptr));
    CloseHandle(f);
    EXPECT_EQ(onDisk, copy);
  }
  drive.Close();
  ClearLetterCache();
}

}  // namespace
