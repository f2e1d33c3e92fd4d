// What a failed step of ext4part hands up: the reply's code and the line that
// ends the command, which the session logs before its closing line.  Lines
// that come before it are logged where they happen, and the reason is never
// among them: it would reach the client twice.
#include <functional>
#include <string>
#include <vector>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;
using Lines = std::vector<std::string>;

struct FailureCase {
  const char* name;
  bool fileSystem;  // on a created one, else on zeros
  std::function<Status(CExt3Partition&)> run;
  ErrorCode code;
  std::string reason;
  Lines logged;  // in place, before the failure is handed up
};

TEST(FailureLines, EachFailureCarriesItsCodeAndClosingLine) {
  TempDir dir;
  const std::string list = dir.File("empty.list");
  WriteFile(list, {});
  const std::string missing = dir.File("missing.list");
  const std::string listing = dir.File("listing");

  const std::string noFileSystem = "the image holds no file system the service can read\n";
  const std::string mountRefused = "EXT:ext4_mount: rc = " + std::to_string(EXT4_ERR_INVAL) + "\r\n";
  const std::vector<FailureCase> cases = {
      {"mount of a partition without a file system",
       false,
       [](CExt3Partition& p) { return p.Mount(); },
       ERR_COPY,
       mountRefused,
       {}},
      {"mount for a copy",
       false,
       [](CExt3Partition& p) { return p.MountForCommand("CopyToDisk", MountPurpose::Write); },
       ERR_COPY,
       "EXT:CopyToDisk failed: " + noFileSystem,
       {}},
      {"copy list that cannot be opened",
       false,
       [&](CExt3Partition& p) { return Ext4Commands(p).CopyToDisk(missing.c_str()); },
       ERR_COPY,
       "EXT:Copy list " + missing + " cannot be opened\n",
       {}},
      {"copy in without a file system",
       false,
       [&](CExt3Partition& p) { return Ext4Commands(p).CopyToDisk(list.c_str()); },
       ERR_COPY,
       "EXT:CopyToDisk failed: " + noFileSystem,
       {}},
      {"copy out without a file system",
       false,
       [&](CExt3Partition& p) { return Ext4Commands(p).CopyFromDisk(list.c_str()); },
       ERR_COPY,
       "EXT:CopyFromDisk failed: " + noFileSystem,
       {"EXT:CopyFromDisk " + list + "\n"}},
      {"read-back without a file system",
       false,
       [](CExt3Partition& p) { return Ext4Commands(p).VerifyCopiedFiles({}); },
       ERR_WRITE,
       "EXT:Verify failed: partition 6 cannot be mounted again to read the files back\n",
       {mountRefused}},
      {"creation on less than a block",
       false,
       [](CExt3Partition& p) {
         p.m_nLength = 4095;
         p.InitBlockDevice();
         return CCardMkfs{}.Create(p);
       },
       ERR_EXT4_CREATE,
       "EXT3:Format error 12 - -1\n",
       {}},
      {"creation with a block size that is no power of two",
       false,
       [](CExt3Partition& p) {
         CCardMkfs mkfs;
         mkfs.m_Info.BlockSize = 3000;
         return mkfs.Create(p);
       },
       ERR_EXT4_CREATE,
       "EXT3:Format error 12 - " + std::to_string(EXT4_ERR_INVAL) + "\n",
       {}},
      {"walk that nests too deep",
       true,
       [&](CExt3Partition& p) -> Status {
         TRY(p.Mount());
         const platform::Handle file = platform::OpenHostFile(listing, platform::FileAccess::CreateAlways);
         Ext4Commands commands(p);
         commands.m_nTreeDepth = 201;
         Status walked = commands.ListTree(file, "/", true);
         platform::Close(file);
         TRY(p.Unmount());
         return walked;
       },
       ERR_LIST,
       "EXT:Error in tree\n",
       {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.File("card.img");
    if (c.fileSystem) {
      ASSERT_EQ(CreateImage(image, 16 * kMiB), 0);
    } else {
      MakeSparseFile(image, 8 * kMiB);
    }
    auto part = OpenPartition(image);
    ASSERT_TRUE(part);
    RecordingProgress progress;
    part->m_pProgress = &progress;
    const Status status = c.run(*part);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().code, c.code);
    EXPECT_EQ(status.failure().reason, c.reason);
    EXPECT_EQ(progress.lines, c.logged);
  }
}

}  // namespace
