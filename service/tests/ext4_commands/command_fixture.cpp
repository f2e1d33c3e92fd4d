#include "service/tests/ext4_commands/command_fixture.h"

#include <chrono>
#include <thread>

namespace ext4cmd_test {

bool ConnectToService(tavrix::Client& client, const tavrix::testing::ServiceProcess& service) {
  // The socket file shows up when it is bound, a moment before the service
  // listens on it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (client.Connect(service.Pipe())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void CardTest::SetUp() {
  m_dir = tavrix::testing::MakeTempDir();
  ASSERT_FALSE(m_dir.empty());
  std::string error;
  ASSERT_TRUE(MakeCard(Path("card.img"), m_ext4MiB, m_withFileSystem, &m_card, &error)) << error;
  m_service = std::make_unique<tavrix::testing::ServiceProcess>("0=" + m_card.path);
  ASSERT_TRUE(ConnectToService(m_client, *m_service));
  const auto opened = m_client.Call(CMD_OPEN_DRIVE | 0);
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->Failed());
}

void CardTest::TearDown() {
  m_client.Disconnect();
  m_service.reset();
  tavrix::testing::RemoveTree(m_dir);
}

CallResult CardTest::CallRaw(std::uint32_t code, const std::vector<std::uint8_t>& payload) {
  CallResult result;
  tavrix::FrameCallbacks callbacks;
  callbacks.onLog = [&result](const std::string& line) { result.logs.push_back(line); };
  callbacks.onProgress = [&result](std::uint32_t value) { result.progress.push_back(value); };
  result.reply = m_client.Call(code, payload, callbacks);
  return result;
}

CallResult CardTest::Call(std::uint32_t code, const std::string& path) {
  std::vector<std::uint8_t> payload;
  tavrix::AppendString(payload, path);
  return CallRaw(code, payload);
}

std::string CardTest::WriteList(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& records) {
  return HostFile(name, CopyList(records));
}

std::string CardTest::HostFile(const std::string& name, const std::string& bytes) {
  const std::string path = Path(name);
  EXPECT_TRUE(WriteHostFile(path, bytes)) << path;
  return path;
}

}  // namespace ext4cmd_test
