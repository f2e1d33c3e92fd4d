// The service on a private socket over one card image, with partition 6
// ready for the ext4 commands and the drive already opened.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "ext4part/command_tests/card_fixture.h"
#include "tests/service_process.h"

namespace ext4cmd_test {

struct CallResult {
  std::optional<tavrix::Reply> reply;
  std::vector<std::string> logs;        // log lines in arrival order
  std::vector<std::uint32_t> progress;  // progress values in arrival order

  bool Succeeded() const { return reply.has_value() && !reply->Failed(); }
  std::uint32_t Error() const { return reply.has_value() && reply->Failed() ? reply->ErrorCode() : 0; }
};

// Connects, waiting briefly for a service that is still starting.
[[nodiscard]] bool ConnectToService(tavrix::Client& client, const tavrix::testing::ServiceProcess& service);

class CardTest : public ::testing::Test {
 protected:
  // Size of partition 6 in MiB, and whether it gets a file system.
  explicit CardTest(std::uint32_t ext4MiB = 64, bool withFileSystem = true)
      : m_ext4MiB(ext4MiB), m_withFileSystem(withFileSystem) {}

  void SetUp() override;
  void TearDown() override;

  // A request whose payload is `path` and its NUL.
  CallResult Call(std::uint32_t code, const std::string& path);
  CallResult CallRaw(std::uint32_t code, const std::vector<std::uint8_t>& payload);

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // Writes a copy list into the test folder and returns its path.
  std::string WriteList(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records);
  std::string HostFile(const std::string& name, const std::string& bytes);

  void ExpectClean() {
    std::string report;
    EXPECT_TRUE(FileSystemClean(m_card, &report)) << report;
  }

  std::string m_dir;
  Card m_card;
  std::unique_ptr<tavrix::testing::ServiceProcess> m_service;
  tavrix::Client m_client;

 private:
  std::uint32_t m_ext4MiB;
  bool m_withFileSystem;
};

}  // namespace ext4cmd_test
