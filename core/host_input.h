// The one place where a host file that a client named is opened and judged
// before anything is done with it.  Every command that reads or writes a
// client's host file comes through here, so that a FIFO never holds the
// service's single thread and a device node, folder or link is never
// written, read as data or deleted in a file's place.  Further checks of a
// client's inputs (existence, size, contents) belong here too.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "platform/platform.h"

// What the service does with the file; each use has its rule of kinds.
enum class HostUse {
  CopyList,        // read: the records of a copy
  CopySource,      // read: a file copied onto the card
  CopyTarget,      // written: a file copied off the card
  Listing,         // written: a tree listing
  Image,           // read: a boot, root or extra image
  TemporaryImage,  // written, then deleted: the ext4 image of a full format
};

// The kinds of file a use accepts.
[[nodiscard]] platform::HostFileRule RuleFor(HostUse use);

// A host file opened for a client, closed with the object.
class HostInput {
 public:
  HostInput() = default;
  ~HostInput() { Close(); }
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // Opens (again, after closing what was open) for `use`.  A kind of file
  // that `use` refuses fails with the refusal as the reason ("it is a FIFO,
  // not a regular file"), which the caller words into its line; a file the
  // system does not open fails with an empty reason, its error left in
  // platform::LastError(), for the caller's own line.  The failure's code is
  // ERR_IMAGE_MISSING; callers answer with their command's.
  [[nodiscard]] Status Open(const std::string& path, HostUse use, platform::FileAccess access);
  bool IsOpen() const { return platform::IsValid(m_handle); }
  platform::Handle get() const { return m_handle; }
  // The file's length; its position for the next read; exactly `size`
  // bytes from there (false when fewer arrive).
  [[nodiscard]] bool Size(std::uint64_t* size) const { return platform::GetSize(m_handle, size); }
  [[nodiscard]] bool Seek(std::uint64_t offset) const { return platform::Seek(m_handle, offset); }
  [[nodiscard]] bool ReadExactly(std::uint8_t* into, std::uint64_t size) const;
  // Hands the handle over to the caller, who closes it.
  [[nodiscard]] platform::Handle Release();
  void Close();

  const platform::FileIdentity& Identity() const { return m_identity; }

 private:
  platform::Handle m_handle = platform::kInvalidHandle;
  platform::FileIdentity m_identity;
};

// What a failed Open says of the file, asked right after it: "is refused:
// it is a FIFO, not a regular file", or "cannot be opened: " and the
// system's error.
[[nodiscard]] std::string OpenFailurePhrase(const Failure& failure);

// "a folder", "a FIFO", ... for a kind other than a regular file.
[[nodiscard]] std::string KindText(platform::HostFileKind kind);

// "it is a FIFO, not a regular file", "it is a symbolic link", ... for a kind
// that `use` refuses; "" for one it takes and for NotOpened.
[[nodiscard]] std::string RefusalReason(platform::HostFileKind kind, HostUse use);
