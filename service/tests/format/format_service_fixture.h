// End-to-end format tests: the real service on a private socket over sparse
// card images, driven through the protocol client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/card_oracles.h"
#include "tests/service_process.h"

namespace cardprep::fixtures {

struct FormatPaths {
  std::int32_t p1 = 65536;  // 32 MiB
  std::int32_t p2 = 8192;   // 4 MiB: boot slots of 2730 sectors
  std::string ext4, boot, root, extra, copyList;
};

struct FormatRun {
  std::optional<tavrix::Reply> reply;
  std::vector<std::uint32_t> progress;
  std::vector<std::string> lines;
  bool Logged(const std::string& line) const;
  bool LoggedPrefix(const std::string& prefix) const;
  std::string All() const;
};

class FormatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Cards are sparse files card0.img ... of the given sizes, drives 0 ...
  void StartService(const std::vector<std::uint64_t>& cardMiB);
  std::string Card(int drive) const { return Path("card" + std::to_string(drive) + ".img"); }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::string ServiceTempDir() const;

  [[nodiscard]] bool Open(int drive);
  FormatRun Format(const FormatPaths& paths, std::uint32_t argument, std::uint32_t value = 0x5EED);
  FormatRun Send(std::uint32_t command, const std::vector<std::uint8_t>& payload, std::uint32_t value = 0x5EED);
  void Reconnect();
  // Leaves the service with no client and its drives closed: it ends a
  // client's session, and closes its drive, before it answers the next.
  void LetGoOfTheCards();

  std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  // A copy list of (host file, ext4 path) records; an empty host path makes
  // a directory record.
  std::string CopyList(const std::vector<std::pair<std::string, std::string>>& records) const;

  // The end of every full format, failed or not; one refused before it
  // `began` ends with its reason, not with a "done" line.
  void ExpectCleanUp(const FormatRun& run, const std::string& ext4Image, bool began = true) const;

  std::string m_dir;
  std::unique_ptr<tavrix::testing::ServiceProcess> m_service;
  tavrix::Client m_client;
};

}  // namespace cardprep::fixtures
