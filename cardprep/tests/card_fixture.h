// In-process tests of the stages: a sparse card image as drive 0, opened in
// the fixture's drive, with a recording sink in place of the client's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cardprep/card.h"
#include "disk/physical_drive.h"
#include "tests/recording_progress.h"

namespace cardprep::fixtures {

// Reads and writes a host file directly, past every layer under test.
std::vector<std::uint8_t> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t size);
void WriteFileRange(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
void MakeSparseFile(const std::string& path, std::uint64_t size);

class CardTest : public ::testing::Test {
 protected:
  // Card size in MiB; tests that need another size override it.
  virtual std::uint64_t CardMiB() const { return 48; }
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> CardBytes(std::uint64_t sector, std::size_t size) const {
    return ReadFileRange(m_card, sector * 512, size);
  }
  // Marks a region of the card so that untouched bytes can be told from
  // written zeros.
  void Mark(std::uint64_t sector, std::size_t size, std::uint8_t value = 0xAA) const {
    WriteFileRange(m_card, sector * 512, std::vector<std::uint8_t>(size, value));
  }

  // What the session does with a stage's result: a failure's line goes to
  // the sink and its code to m_errorCode (0 after a success).  True on
  // success.
  bool Settle(Status status);

  std::string m_dir;
  std::string m_card;
  tavrix::testing::RecordingProgress m_progress;
  CPhysicalDrive m_drive;
  // What the stages work on.
  Card m_target{m_drive};
  std::int32_t m_errorCode = 0;
  std::optional<std::string> m_savedTmpdir;
};

}  // namespace cardprep::fixtures
