// The one interface between the service and the operating system.
//
// Everything above this layer (framing, dispatch, drive records, partition I/O,
// script texts, image handling, the ext4 work) is written against these calls
// only, so the same code runs over POSIX and over Win32.  Handles are opaque
// integers: a file descriptor on POSIX, a HANDLE value on Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

inline bool IsValid(Handle h) { return h != kInvalidHandle; }

// ---------------------------------------------------------------------------
// Errors and time

// The last error of the calling thread (errno / GetLastError).
std::uint32_t LastError();
void SetLastError(std::uint32_t code);
// True when the error says the device went away under us (a card pulled or
// re-enumerated); the caller may reopen and retry once.
bool IsDeviceGoneError(std::uint32_t code);
// The system's text for an error code (strerror / FormatMessage), one line.
std::string ErrorText(std::uint32_t code);

// Fills `buffer` from the system's cryptographic random source (getrandom /
// BCryptGenRandom).  False when the source fails.
[[nodiscard]] bool RandomBytes(void* buffer, std::size_t size);

// Milliseconds from a monotonic clock; wraps like GetTickCount.
std::uint32_t TickCountMs();
void SleepMs(std::uint32_t ms);

// The temporary folder, always ending in a path separator.
std::string TempFolder();

// Folder of the running executable, ending in a path separator.
std::string ExecutableFolder();

// The width of the console that standard error shows on, in columns; 0 when
// standard error is no console.
int ConsoleColumns();
// Lets the console of standard error take the cursor-movement sequences
// (ESC [ n A, ESC [ J) that redraw several lines in place; false when it
// cannot (no console, or one that prints them as text).
[[nodiscard]] bool EnableConsoleCursorMoves();

// ---------------------------------------------------------------------------
// Generic handle I/O (pipes, files and drives alike)

// Reads or writes up to `size` bytes once; `done` receives the count moved.
// Returns false on failure (and on end of file for reads of 0 bytes on a pipe).
[[nodiscard]] bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* done);
[[nodiscard]] bool Write(Handle h, const void* buffer, std::uint32_t size, std::uint32_t* done);
// Absolute byte position for the next Read/Write.
[[nodiscard]] bool Seek(Handle h, std::uint64_t offset);
[[nodiscard]] bool GetSize(Handle h, std::uint64_t* size);
// When the file's content last changed: seconds since 1970-01-01 UTC and nanoseconds.
[[nodiscard]] bool GetModifiedTime(Handle h, std::int64_t* seconds, std::uint32_t* nanoseconds);
// Makes every write through any handle of the file or drive durable
// (fdatasync / FlushFileBuffers).  Cheap when nothing is pending.
[[nodiscard]] bool Flush(Handle h);
// Closes the handle; a held card (HoldCard, OpenDriveForIo) is let go under
// all its names.
void Close(Handle h);

// ---------------------------------------------------------------------------
// Host files (paths are UTF-8)

enum class FileAccess {
  ReadExisting,       // open an existing file for reading
  ReadWriteExisting,  // open an existing file for reading and writing
  CreateAlways,       // create or truncate, read and write
  CreateNew,          // create a new file only the owner can use; fails when
                      // the name exists (also as a link); read and write
};
[[nodiscard]] Handle OpenHostFile(const std::string& utf8Path, FileAccess access);
[[nodiscard]] bool DeleteHostFile(const std::string& utf8Path);
// Grows or shrinks an open host file to `size` bytes (sparse where possible).
[[nodiscard]] bool SetFileLength(Handle h, std::uint64_t size);

// ---------------------------------------------------------------------------
// Host files named by a client
//
// The service runs as a privileged user on one thread: a path a client names
// must neither hold that thread (a FIFO's open or read waits for a peer that
// may never come) nor turn a write or a deletion onto a device node, a folder
// or the target of a link.

// What a path names.  `NotOpened`: nothing could be opened or examined there
// (LastError says why; a missing file among the reasons).
enum class HostFileKind { NotOpened, Regular, Directory, BlockDevice, CharDevice, Fifo, Socket, SymbolicLink, Other };

// Tells whether a path still names the same file (device and inode, volume
// serial and file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The kinds a client's host file may be.
enum class HostFileRule {
  RegularOnly,          // files whose bytes matter: copy lists, sources, images
  RegularOrCharDevice,  // outputs that may be thrown away (/dev/null, NUL)
  RegularNotALink,      // a file the service fills and deletes: a final link is not followed
};

// What `utf8Path` names, without following a final link; its identity
// when it exists.
[[nodiscard]] HostFileKind ExamineHostPath(const std::string& utf8Path, FileIdentity* identity);

// Opens a host file named by a client, never waiting for a peer, and keeps
// it only when it is of a kind `rule` allows.  A CreateAlways file is
// truncated only after that check.  On a refusal the result is invalid and
// *kind says what the path named (NotOpened when it could not be opened);
// on success *kind is the file's kind and *identity (if given) its identity.
[[nodiscard]] Handle OpenClientFile(const std::string& utf8Path, FileAccess access, HostFileRule rule,
                                    HostFileKind* kind, FileIdentity* identity = nullptr);

// Deletes the file at `utf8Path` only while it is the file `identity` names
// (a link there is never followed).  False when it is not, or on failure.
[[nodiscard]] bool DeleteHostFileIfSame(const std::string& utf8Path, const FileIdentity& identity);

// Where the host keeps symbolic links, a link copied off a card becomes one
// at `utf8Path` holding `target` as it is: the target is data, never
// resolved.  A regular file or a link already at `utf8Path` is replaced
// (a link there is never followed); anything else there is left and the
// result is Refused, with *found saying what it is.  Unsupported where the
// host has no such links for us to make (the caller writes the target into
// a regular file instead); Failed says why in LastError.
enum class LinkResult { Made, Unsupported, Refused, Failed };
[[nodiscard]] LinkResult MakeSymbolicLink(const std::string& utf8Path, const std::string& target, HostFileKind* found);

// ---------------------------------------------------------------------------
// The named pipe

struct PipeSecurity {
  bool built = false;
  void* descriptor = nullptr;  // platform data; nothing above this layer reads it
  void* acl = nullptr;
  void* tokenUser = nullptr;
};

// Access control for the pipe: only the service's own user (and, on POSIX
// when running as root, the `disk` group) may connect.
[[nodiscard]] bool BuildPipeSecurity(PipeSecurity* security);
void ReleasePipeSecurity(PipeSecurity* security);

// Creates one listening instance of the named pipe (a Unix stream socket on
// POSIX; "\\.\pipe\NAME" is mapped to a socket path there).  `maxInstances`
// is how many clients the service serves at once: on Windows the number of
// instances the name takes, on POSIX the one listening socket serves them
// all.  On POSIX a listening socket handed over by the service manager
// (LISTEN_PID/LISTEN_FDS) is taken as the pipe in place of `name`'s.
[[nodiscard]] Handle CreatePipeInstance(const std::string& name, const PipeSecurity* security,
                                        std::uint32_t maxInstances = 1);
// Blocks until a client connects.  On POSIX the returned connection replaces
// the instance in *pipe; the listening socket is kept for the next instance.
[[nodiscard]] bool ConnectPipe(Handle* pipe);
// Closes the client connection (and the instance).
void ClosePipeInstance(Handle pipe);
// Ends a connection's pending and later reads from another thread (the
// service is stopping and the session waits for a request that must not
// come); the connection is still closed with ClosePipeInstance.
void StopReading(Handle pipe);
// The service ends: the pipe's name is given up (on POSIX the socket file is
// removed, if it is still the one this process made; SIGTERM, SIGINT and
// SIGHUP remove it too).
void ReleasePipeName();
// Why CreatePipeInstance failed with `error`, for the service's console.
std::string DescribeListenError(std::uint32_t error);
// Where a pipe name lives on this platform (the socket path on POSIX).
std::string PipeAddress(const std::string& name);
// Where the service's clients reach the pipe it listens on as `name`: its
// PipeAddress, or the path of the socket the service manager handed over.
std::string ServedAddress(const std::string& name);
// Why a client could not connect.
enum class ConnectFailure {
  None,
  NoService,         // nothing by that name
  NotListening,      // the name exists but no service answers on it
  PermissionDenied,  // the name exists and the caller may not connect
  NotAPipe,          // the name is taken by something that is no pipe/socket
  Busy,              // the one instance stayed busy with another client
  Other,             // see LastError()
};
// Client side: connects to a pipe by name; `why` (if given) tells the cause
// of a failure.
[[nodiscard]] Handle ConnectToPipe(const std::string& name, ConnectFailure* why = nullptr);
// Client side: waits up to `timeoutMs` until a connected pipe has bytes to
// read (or its other end is gone, which the next Read reports), without
// reading them.
enum class PipeWait { Readable, TimedOut, Failed };
[[nodiscard]] PipeWait WaitForPipeData(Handle pipe, std::uint32_t timeoutMs);
// Client side: ends a connection once the server has closed its own end,
// waiting up to `timeoutMs`, then closes `pipe`.  The server lets go of the
// connection's card before it closes: a client that ends this way leaves the
// card free to the next program.  Where the pipe cannot be half closed
// (Win32) it is closed at once.
void HangUpPipe(Handle pipe, std::uint32_t timeoutMs);

// ---------------------------------------------------------------------------
// Physical drives and volumes

// "\\.\PhysicalDrive%d" opened for queries (read only) or for raw I/O
// (read-write, write-through, unbuffered).  The I/O open is exclusive: while
// it lasts, no other service or tool opens the drive for I/O (it fails with
// an error that IsDriveInUseError tells).
[[nodiscard]] Handle OpenDriveForQuery(int drive);
[[nodiscard]] Handle OpenDriveForIo(int drive);
// True when an open failed because another program holds the drive.
bool IsDriveInUseError(std::uint32_t code);
// True when an open failed because the drive is a fixed disk, not a
// removable card (POSIX tells before opening; Win32 once it is open, through
// QueryRemovableMedia, and never answers true here).
bool IsFixedDiskError(std::uint32_t code);

// Takes a drive opened for I/O from the system's file systems before it is
// read or written: POSIX refuses a drive any of whose partitions is mounted
// (a loop device over an image file counts); Win32 locks and dismounts each
// volume on the drive and keeps it locked until ReleaseDriveVolumes.  False
// when a file system stays, with *mountPoint naming it (the first of them);
// volumes taken so far are released again.
[[nodiscard]] bool ClaimDriveVolumes(Handle drive, std::string* mountPoint);
// Gives the volumes claimed for `drive` back to the system (before the
// drive's handle is closed).
void ReleaseDriveVolumes(Handle drive);
// Where a file system on the drive is mounted, as far as the system says so
// without claiming anything; empty when none is (or the platform cannot tell
// this way: Win32).
std::string MountedFileSystemOf(Handle drive);

// Sets up which drives exist.  POSIX: `commandLineEntries` ("N=PATH" each,
// from --drive) replace the drive table handed to child processes; then the
// table in force is checked (numbers 0 to 63, paths that exist).  False with
// `error` naming the entry.  Win32: the system's drives; entries are refused.
[[nodiscard]] bool ConfigureDrives(const std::vector<std::string>& commandLineEntries, std::string* error);
// The drives in force, for the service's start-up line ("0=/x.img, 1=/dev/sdb").
std::string DescribeDrives();
// The system's name of one drive ("/dev/sdb", an image file, "\\.\PhysicalDrive1");
// empty when the number names none.
std::string DriveDevicePath(int drive);

// True when the drive holds a removable medium (IOCTL_DISK_GET_DRIVE_GEOMETRY
// MediaType == RemovableMedia).  False also when the query fails.
[[nodiscard]] bool QueryRemovableMedia(Handle drive);

struct WholeDrivePartition {
  std::uint64_t startingOffset = 0;
  std::uint64_t length = 0;
  std::uint32_t type = 0;
};
[[nodiscard]] bool QueryWholeDrivePartition(Handle drive, WholeDrivePartition* info);

// Volumes that hold a drive letter.  Linux has none.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // Root letters in the order the system gives them ('C', 'E', ...).
  virtual std::vector<char> LogicalDriveLetters() = 0;
  // First extent of the volume; false when it cannot be opened or queried or
  // it spans more than one extent.
  [[nodiscard]] virtual bool FirstExtent(char letter, std::uint32_t* disk, std::uint64_t* offset) = 0;
  // The volume's label (up to 32 bytes, NUL-padded); left empty on failure.
  virtual void ReadLabel(char letter, char label[32]) = 0;
};
VolumeSource& SystemVolumes();

// ---------------------------------------------------------------------------
// Holding a card
//
// A card (an image file or a device) is written by one program at a time,
// and nobody reads it while it is written: every service and tool holds the
// card for as long as it has it open.  The hold covers every name of one
// card (an image file and a loop device over it are one card), and a card
// from which the system has a file system mounted is not held at all.

enum class CardUse {
  Read,   // shares the card with other readers only
  Write,  // has the card to itself
};

struct CardRefusal {
  enum class Reason {
    None,
    NotOpened,  // the path could not be opened (`error` says why)
    InUse,      // another program holds the card under `name`
    Mounted,    // the system has a file system of the card mounted
  };
  Reason reason = Reason::None;
  std::string name;         // the card's name that is held (the path given, or another name of the card)
  std::string holder;       // who holds it ("pid 1234 (tavrix-service)") where the system says so cheaply
  std::string mountPoint;   // Reason::Mounted: the first mount point
  std::uint32_t error = 0;  // Reason::NotOpened: the system's error code
};

// Opens the card at `utf8Path` (read-only for Read, read-write for Write)
// and holds it until the handle is closed with Close.  Refused, with
// *refusal saying why and the card untouched, when another program holds
// it in a way `use` cannot share, or a file system of it is mounted.
[[nodiscard]] Handle HoldCard(const std::string& utf8Path, CardUse use, CardRefusal* refusal);

// ---------------------------------------------------------------------------
// The partitioning tool

// Runs the partitioning tool on a script file, hidden, and waits for it.
// Returns false when it could not be started.  Its exit code is not reported:
// callers judge the result by reading the drive's layout again.  The lines
// in which the tool says what failed and why are handed back in `errorLines`
// (none when it succeeded); nothing of what it says reaches the service's
// console.
[[nodiscard]] bool RunPartitionTool(const std::string& scriptPath, std::vector<std::string>* errorLines = nullptr);

// ---------------------------------------------------------------------------
// Memory for raw I/O: 4096-byte aligned, zero-filled.

[[nodiscard]] void* AllocateIoBuffer(std::size_t size);
void FreeIoBuffer(void* buffer);

}  // namespace platform
