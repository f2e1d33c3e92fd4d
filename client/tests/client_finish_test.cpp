// A finished command leaves the card free: `tavrix check` followed at once by
// `tavrix-ext4` on the same card once found it still held by the service,
// which lets go of a card only when it has read the end of the connection.
// A stand-in service that lets go of its "card" a while after the end shows
// whether the client waited for it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "tests/service_process.h"

namespace {

class SlowToLetGo {
 public:
  // `closes`: whether the stand-in ever closes its end after the client's.
  SlowToLetGo(const std::string& path, bool closes) {
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(m_listener, 1), 0);
    m_peer = std::thread([this, closes] {
      const int peer = accept(m_listener, nullptr, nullptr);
      if (peer < 0) return;
      char byte = 0;
      while (read(peer, &byte, 1) > 0) {
      }
      if (closes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_letGo = true;
        close(peer);
      } else {
        // Holds on until the test is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(peer);
      }
    });
  }
  ~SlowToLetGo() {
    m_peer.join();
    close(m_listener);
  }
  bool LetGo() const { return m_letGo; }

 private:
  int m_listener = -1;
  std::thread m_peer;
  std::atomic<bool> m_letGo{false};
};

TEST(ClientFinish, ReturnsOnceTheServiceHasClosedItsEnd) {
  const std::string dir = tavrix::testing::MakeTempDir();
  {
    SlowToLetGo service(dir + "/pipe", true);
    tavrix::Client client;
    ASSERT_TRUE(client.Connect(dir + "/pipe"));
    client.Finish();
    EXPECT_TRUE(service.LetGo());
    EXPECT_FALSE(client.Connected());
  }
  tavrix::testing::RemoveTree(dir);
}

// A service that never closes does not keep the client: it ends after the
// time it was given.
TEST(ClientFinish, GivesUpWaitingAfterItsTime) {
  const std::string dir = tavrix::testing::MakeTempDir();
  {
    SlowToLetGo service(dir + "/pipe", false);
    tavrix::Client client;
    ASSERT_TRUE(client.Connect(dir + "/pipe"));
    const auto start = std::chrono::steady_clock::now();
    client.Finish(200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_FALSE(client.Connected());
  }
  tavrix::testing::RemoveTree(dir);
}

}  // namespace
