#include "service/tests/format/format_service_fixture.h"

#include <filesystem>

#include "cardprep/tests/card_fixture.h"
#include "protocol/frame.h"
#include "tests/copy_list_bytes.h"

namespace cardprep::fixtures {

bool FormatRun::Logged(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool FormatRun::LoggedPrefix(const std::string& prefix) const {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string FormatRun::All() const {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

void FormatServiceTest::SetUp() { m_dir = tavrix::testing::MakeTempDir(); }

void FormatServiceTest::TearDown() {
  m_client.Disconnect();
  m_service.reset();
  tavrix::testing::RemoveTree(m_dir);
}

void FormatServiceTest::StartService(const std::vector<std::uint64_t>& cardMiB) {
  std::string drives;
  for (std::size_t i = 0; i < cardMiB.size(); ++i) {
    MakeSparseFile(Card(static_cast<int>(i)), cardMiB[i] << 20);
    drives += (i == 0 ? "" : ",") + std::to_string(i) + "=" + Card(static_cast<int>(i));
  }
  m_service = std::make_unique<tavrix::testing::ServiceProcess>(drives);
  ASSERT_TRUE(m_client.Connect(m_service->Pipe()));
}

std::string FormatServiceTest::ServiceTempDir() const {
  return std::filesystem::path(m_service->Pipe()).parent_path().string();
}

void FormatServiceTest::Reconnect() {
  m_client.Disconnect();
  ASSERT_TRUE(m_client.Connect(m_service->Pipe()));
}

void FormatServiceTest::LetGoOfTheCards() {
  Reconnect();
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  m_client.Disconnect();
}

bool FormatServiceTest::Open(int drive) {
  const auto reply = m_client.Call(CMD_OPEN_DRIVE | static_cast<std::uint32_t>(drive));
  return reply && !reply->Failed();
}

FormatRun FormatServiceTest::Send(std::uint32_t command, const std::vector<std::uint8_t>& payload,
                                  std::uint32_t value) {
  FormatRun run;
  tavrix::FrameCallbacks callbacks;
  callbacks.onProgress = [&run](std::uint32_t perMille) { run.progress.push_back(perMille); };
  callbacks.onLog = [&run](const std::string& line) { run.lines.push_back(line); };
  run.reply = m_client.Call(command, payload, callbacks, value);
  return run;
}

FormatRun FormatServiceTest::Format(const FormatPaths& paths, std::uint32_t argument, std::uint32_t value) {
  std::vector<std::uint8_t> payload;
  tavrix::AppendI32(payload, paths.p1);
  tavrix::AppendI32(payload, paths.p2);
  for (const std::string* s : {&paths.ext4, &paths.boot, &paths.root, &paths.extra, &paths.copyList}) {
    tavrix::AppendString(payload, *s);
  }
  return Send(CMD_FORMAT_CARD | argument, payload, value);
}

std::string FormatServiceTest::File(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  WriteFile(Path(name), bytes);
  return Path(name);
}

std::string FormatServiceTest::CopyList(const std::vector<std::pair<std::string, std::string>>& records) const {
  return File("copy.list", tavrix::testing::CopyListBytes(records));
}

void FormatServiceTest::ExpectCleanUp(const FormatRun& run, const std::string& ext4Image, bool began) const {
  EXPECT_FALSE(std::filesystem::exists(ext4Image)) << ext4Image;
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), 1000u);  // step 15
  ASSERT_FALSE(run.lines.empty());
  long long ms = 0;
  EXPECT_EQ(ParseNumberLine(run.lines.back(), "PHY:", "ms Format done\n", &ms) && ms >= 0, began) << run.All();
}

}  // namespace cardprep::fixtures
