#include "client/cli/host_checks.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "client/cli/json_answer.h"
#include "protocol/copy_list_record.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

fs::path HostPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

bool Complain(const Subcommand& command, const char* what, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "tavrix %s: %s %s %s\n", command.name, what, path.c_str(), why.c_str());
  NoteFailure(std::string(what) + " " + path + " " + why);
  return false;
}

struct Compression {
  const char* name;
  std::array<unsigned char, 6> magic;
  std::size_t magicSize;
  const char* extension;
  bool unpacked;  // by the service, while it writes the image
};

// The service unpacks xz, gzip and zstd archives as it writes them, told by
// their first bytes; a zip file it would write as it stands.
constexpr Compression kCompressions[] = {
    {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6, ".xz", true},
    {"gzip", {0x1F, 0x8B}, 2, ".gz", true},
    {"zip", {'P', 'K', 0x03, 0x04}, 4, ".zip", false},
    {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4, ".zst", true},
};

// The compression whose signature the file begins with.
const Compression* SignatureOf(const std::string& path) {
  std::array<unsigned char, 6> head{};
  std::ifstream in(HostPath(path), std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  for (const Compression& c : kCompressions) {
    if (got >= c.magicSize && std::memcmp(head.data(), c.magic.data(), c.magicSize) == 0) return &c;
  }
  return nullptr;
}

// The compression the file's name ends like.
const Compression* ExtensionOf(const std::string& path) {
  for (const Compression& c : kCompressions) {
    const std::size_t n = std::strlen(c.extension);
    if (path.size() > n && path.compare(path.size() - n, n, c.extension) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

bool AbsoluteHostPath(const std::string& text, std::string* path) {
  if (text.empty()) return false;
  std::error_code error;
  const fs::path absolute = fs::absolute(HostPath(text), error);
  if (error) return false;
  // The request carries UTF-8, whatever the console's code page.
  const std::u8string utf8 = absolute.lexically_normal().u8string();
  path->assign(utf8.begin(), utf8.end());
  // The payload area holds 1024 bytes, the NUL included.
  return path->size() < kPayloadCapacity;
}

bool CheckReadableFile(const Subcommand& command, const char* what, const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(HostPath(path), error);
  if (!fs::exists(status)) return Complain(command, what, path, "does not exist");
  if (fs::is_directory(status)) return Complain(command, what, path, "is a folder, not a file");
  if (!fs::is_regular_file(status)) return Complain(command, what, path, "is not a regular file");
  std::ifstream in(HostPath(path), std::ios::binary);
  if (!in) return Complain(command, what, path, "cannot be read (no permission?)");
  return true;
}

const char* CompressionOf(const std::string& path) {
  const Compression* c = SignatureOf(path);
  return c != nullptr && c->unpacked ? c->name : nullptr;
}

bool CheckImage(const Subcommand& command, const char* what, const std::string& path) {
  if (!CheckReadableFile(command, what, path)) return false;
  std::error_code error;
  if (fs::file_size(HostPath(path), error) == 0 && !error) return Complain(command, what, path, "is empty");
  const Compression* signature = SignatureOf(path);
  if (signature != nullptr && signature->unpacked) return true;
  if (const Compression* c = signature != nullptr ? signature : ExtensionOf(path); c != nullptr) {
    if (c == signature || !c->unpacked) {
      return Complain(command, what, path,
                      std::string("is compressed (") + c->name +
                          "): the service writes such files as they stand and would put the compressed bytes on\n"
                          "the card; unpack it first, or pack it with xz, gzip or zstd");
    }
    return Complain(command, what, path,
                    std::string("is named like a ") + c->name +
                        " archive but does not begin like one: the service would write it as it stands");
  }
  return true;
}

bool CheckCopyList(const Subcommand& command, const char* what, const std::string& path) {
  if (!CheckReadableFile(command, what, path)) return false;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(HostPath(path), error);
  if (!error && size % kCopyListRecordSize != 0) {
    return Complain(command, what, path,
                    "is no copy list: " + std::to_string(size) + " bytes are no whole number of " +
                        std::to_string(kCopyListRecordSize) + "-byte records");
  }
  return true;
}

bool CheckNewFile(const Subcommand& command, const char* what, const std::string& path) {
  std::error_code error;
  const fs::path host = HostPath(path);
  if (fs::exists(fs::symlink_status(host, error))) {
    return Complain(command, what, path,
                    "exists: the service would overwrite it and delete it afterwards; name a new file");
  }
  if (!fs::is_directory(host.parent_path(), error))
    return Complain(command, what, path, "is in a folder that does not exist");
  return true;
}

}  // namespace tavrix::cli
