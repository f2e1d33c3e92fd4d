// Commands that work inside one mount of the image's file system.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "ext4part/ext3_partition.h"
#include "platform/platform.h"
#include "protocol/control_characters.h"
#include "tools/tavrix-ext4/card_image.h"
#include "tools/tavrix-ext4/commands.h"
#include "tools/tavrix-ext4/stderr_progress.h"

namespace tavrix_ext4 {
namespace {

constexpr std::size_t kChunk = 1u << 20;

// The kit resolves paths from the mount point "/".
std::string KitPath(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "/" + path; }

[[nodiscard]] int Fail(const std::string& what, int rc) {
  std::fprintf(stderr, "tavrix-ext4: %s: %s\n", what.c_str(), KitError(rc).c_str());
  return 1;
}

[[nodiscard]] int FailHost(const std::string& what) {
  std::fprintf(stderr, "tavrix-ext4: %s\n", what.c_str());
  return 1;
}

char TypeChar(std::uint32_t mode) {
  switch (mode & EXT4_INODE_MODE_TYPE_MASK) {
    case EXT4_INODE_MODE_DIRECTORY: return 'd';
    case EXT4_INODE_MODE_FILE: return '-';
    case EXT4_INODE_MODE_SOFTLINK: return 'l';
    case EXT4_INODE_MODE_CHARDEV: return 'c';
    case EXT4_INODE_MODE_BLOCKDEV: return 'b';
    case EXT4_INODE_MODE_FIFO: return 'p';
    case EXT4_INODE_MODE_SOCKET: return 's';
    default: return '?';
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" || dir.empty() ? "/" + name : (dir.back() == '/' ? dir + name : dir + "/" + name);
}

// One line per entry: type, size, name (the full path with -R).  Names come
// from the card: a control character in one is shown as \xHH, as the client
// shows it, so that a name can neither break the listing's lines nor send
// the terminal a command.
[[nodiscard]] int List(const std::string& dir, bool recursive, bool fullPaths) {
  ext4_dir d{};
  int rc = ext4_dir_open(&d, dir.c_str());
  if (rc != EXT4_ERR_OK) return Fail("ls " + EscapeControlCharacters(dir), rc);
  std::vector<std::string> subdirs;
  while (const ext4_direntry* e = ext4_dir_entry_next(&d)) {
    const std::string name(reinterpret_cast<const char*>(e->name), e->name_length);
    if (name == "." || name == "..") continue;
    const std::string path = Join(dir, name);
    ext4_stat st{};
    rc = ext4_stat_path(path.c_str(), &st);
    if (rc != EXT4_ERR_OK) {
      ext4_dir_close(&d);
      return Fail("stat " + EscapeControlCharacters(path), rc);
    }
    std::printf("%c %12" PRIu64 " %s\n", TypeChar(st.mode), st.size,
                EscapeControlCharacters(fullPaths ? path : name).c_str());
    if (recursive && (st.mode & EXT4_INODE_MODE_TYPE_MASK) == EXT4_INODE_MODE_DIRECTORY) subdirs.push_back(path);
  }
  const int walkRc = d.last_error;
  ext4_dir_close(&d);
  if (walkRc != EXT4_ERR_OK) return Fail("ls " + EscapeControlCharacters(dir), walkRc);
  for (const std::string& sub : subdirs) {
    const int status = List(sub, true, true);
    if (status != 0) return status;
  }
  return 0;
}

int CmdLs(const Args& args) {
  bool recursive = false;
  std::string path = "/";
  for (const std::string& a : args) {
    if (a == "-R") {
      recursive = true;
    } else {
      path = KitPath(a);
    }
  }
  return List(path, recursive, recursive);
}

// Copies a file's bytes to an open host handle.
[[nodiscard]] int CopyOut(const std::string& path, platform::Handle out, const std::string& outName) {
  ext4_file f{};
  int rc = ext4_fopen(&f, path.c_str(), "rb");
  if (rc != EXT4_ERR_OK) return Fail("open " + path, rc);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  for (;;) {
    std::size_t got = 0;
    rc = ext4_fread(&f, buffer.get(), kChunk, &got);
    if (rc != EXT4_ERR_OK) {
      ext4_fclose(&f);
      return Fail("read " + path, rc);
    }
    if (got == 0) break;
    std::size_t done = 0;
    while (done < got) {
      std::uint32_t moved = 0;
      if (!platform::Write(out, buffer.get() + done, static_cast<std::uint32_t>(got - done), &moved) || moved == 0) {
        ext4_fclose(&f);
        return FailHost("cannot write " + outName);
      }
      done += moved;
    }
  }
  rc = ext4_fclose(&f);
  return rc == EXT4_ERR_OK ? 0 : Fail("close " + path, rc);
}

int CmdCat(const Args& args) {
  if (args.size() != 1) return FailHost("usage: cat PATH");
  std::fflush(stdout);
  return CopyOut(KitPath(args[0]), 1, "standard output");
}

int CmdGet(const Args& args) {
  if (args.size() != 2) return FailHost("usage: get EXT4PATH HOSTPATH");
  const platform::Handle out = platform::OpenHostFile(args[1], platform::FileAccess::CreateAlways);
  if (!platform::IsValid(out)) return FailHost("cannot create " + args[1]);
  const int status = CopyOut(KitPath(args[0]), out, args[1]);
  platform::Close(out);
  return status;
}

int CmdPut(const Args& args) {
  if (args.size() != 2) return FailHost("usage: put HOSTPATH EXT4PATH");
  const platform::Handle in = platform::OpenHostFile(args[0], platform::FileAccess::ReadExisting);
  if (!platform::IsValid(in)) return FailHost("cannot open " + args[0]);
  const std::string path = KitPath(args[1]);
  // Staged: a put that fails midway (a full image, a host read error) drops
  // what it wrote and leaves the file as it was, or absent if it was new.
  ext4_file f{};
  int rc = ext4_fopen_staged(&f, path.c_str());
  if (rc != EXT4_ERR_OK) {
    platform::Close(in);
    return Fail("create " + path, rc);
  }
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  int status = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (!platform::Read(in, buffer.get(), static_cast<std::uint32_t>(kChunk), &got)) {
      status = FailHost("cannot read " + args[0]);
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    rc = ext4_fwrite(&f, buffer.get(), got, &written);
    if (rc == EXT4_ERR_OK && written != got) rc = EXT4_ERR_IO;
    if (rc != EXT4_ERR_OK) {
      status = Fail("write " + path, rc);
      break;
    }
  }
  platform::Close(in);
  if (status != 0) {
    rc = ext4_fdiscard(&f, path.c_str());
    if (rc != EXT4_ERR_OK) static_cast<void>(Fail("undo the put of " + path, rc));
    return status;
  }
  rc = ext4_fclose(&f);
  return rc == EXT4_ERR_OK ? 0 : Fail("close " + path, rc);
}

int CmdMkdir(const Args& args) {
  if (args.size() != 1) return FailHost("usage: mkdir PATH");
  const int rc = ext4_dir_mk(KitPath(args[0]).c_str());
  return rc == EXT4_ERR_OK ? 0 : Fail("mkdir " + args[0], rc);
}

int CmdRm(const Args& args) {
  if (args.size() != 1) return FailHost("usage: rm PATH");
  const std::string path = KitPath(args[0]);
  ext4_stat st{};
  int rc = ext4_stat_path(path.c_str(), &st);
  if (rc != EXT4_ERR_OK) return Fail("rm " + path, rc);
  if ((st.mode & EXT4_INODE_MODE_TYPE_MASK) == EXT4_INODE_MODE_DIRECTORY) {
    rc = ext4_dir_rm(path.c_str());
  } else {
    rc = ext4_fremove(path.c_str());
  }
  return rc == EXT4_ERR_OK ? 0 : Fail("rm " + path, rc);
}

int CmdStat(const Args& args) {
  if (args.size() != 1) return FailHost("usage: stat PATH");
  const std::string path = KitPath(args[0]);
  ext4_stat st{};
  const int rc = ext4_stat_path(path.c_str(), &st);
  if (rc != EXT4_ERR_OK) return Fail("stat " + path, rc);
  std::printf("Path: %s\nInode: %" PRIu32 "\nType: %c\nMode: 0%06" PRIo32 "\nLinks: %u\nUid: %" PRIu32 "\nGid: %" PRIu32
              "\nSize: %" PRIu64 "\nBlocks: %" PRIu64 "\nFlags: 0x%" PRIx32 "\n",
              path.c_str(), st.inode, TypeChar(st.mode), st.mode, static_cast<unsigned>(st.links_count), st.uid, st.gid,
              st.size, st.blocks, st.flags);
  return 0;
}

const std::map<std::string, std::function<int(const Args&)>>& Commands() {
  static const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"ls", CmdLs},       {"cat", CmdCat}, {"get", CmdGet},   {"put", CmdPut},
      {"mkdir", CmdMkdir}, {"rm", CmdRm},   {"stat", CmdStat},
  };
  return commands;
}

}  // namespace

bool IsMountedCommand(const std::string& command) { return Commands().count(command) != 0; }

int RunMountedCommand(const ImageLocation& image, const std::string& command, const Args& args, bool verbose) {
  // The kit's own lines (return codes, what it refuses) are for whoever asks
  // for them; the tool's messages say what failed.
  StderrProgress kitLines;
  CExt3Partition part;
  if (verbose) part.m_pProgress = &kitLines;
  std::string error;
  std::uint64_t offset = 0;
  // Commands that only read work on file systems the kit reads but does not write.
  const bool readOnly = command == "ls" || command == "cat" || command == "get" || command == "stat";
  // Every mount through the kit writes the card (the superblock's mount
  // count, a journal replayed and checkpointed), the reading commands' too:
  // they hold the card as writers.
  if (!BindExisting(image, platform::CardUse::Write, part, &error, &offset)) return FailHost(error);
  if (Status mounted = part.Mount(readOnly ? MountPurpose::Read : MountPurpose::Write); !mounted) {
    // The kit's lines, for whoever asked for them, before the tool's own.
    TellReason(*part.m_pProgress, mounted);
    MountRefusal refusal;
    refusal.forWriting = !readOnly;
    refusal.feature = RefusedFeature(mounted.failure());
    // Read through the held handle: the hold keeps a second open out on
    // Windows.
    return FailHost("cannot mount " + image.path + ": " + MountFailureReason(part.m_hFile, offset, image, refusal));
  }
  if (part.m_bReadOnlyMount && !verbose) {
    const char* feature = ext4_last_refusal();
    std::fprintf(stderr, "tavrix-ext4: %s is read only here: the kit does not write %s\n", image.path.c_str(),
                 feature != nullptr && *feature != '\0' ? feature : "one of its features");
  }
  int status = Commands().at(command)(args);
  std::fflush(stdout);
  if (Status unmounted = part.Unmount(); !unmounted) {
    TellReason(*part.m_pProgress, unmounted);
    if (status == 0) status = FailHost("unmount of " + image.path + " failed");
  }
  return status;
}

}  // namespace tavrix_ext4
