#include "service/health_check/tcp_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace health_check {
namespace {

using test::ConnectTcp;
using test::WaitUntil;

struct CountingHandler final : TcpConnectionHandler {
  bool setup(int) override { return ++setups, accepting.load(); }
  bool handle(int fd) override {
    ++reads;
    // A gated read keeps the listener busy, so that what arrives meanwhile is seen in one wait.
    while (gated) std::this_thread::yield();
    return peek.handle(fd);
  }
  void finish(int) override { ++finishes; }

  TcpPeekHandler peek;
  std::atomic<bool> accepting = true;
  std::atomic<bool> gated = false;
  std::atomic<int> setups = 0, reads = 0, finishes = 0;
};

bool ClosedByServer(const base::ScopedFD& fd) {
  char byte;
  return recv(fd.get(), &byte, 1, 0) == 0;
}

// Without waiting: true once the server has closed it, false while it is open and unanswered.
bool SeenClosed(const base::ScopedFD& fd) {
  char byte;
  return recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

class HealthCheck : public testing::Test {
 protected:
  HealthCheck() {
    setenv("LISTENQ", "128", 1);
    server_.add_handler("127.0.0.1", port_, handler_);
  }

  // Returns a first connection, which the server has taken.
  base::ScopedFD Start() {
    const int before = handler_->setups;
    server_.start();
    base::ScopedFD fd;
    EXPECT_TRUE(WaitUntil([&] { return (fd = ConnectTcp(port_)).is_valid(); }));
    EXPECT_TRUE(WaitUntil([&] { return handler_->setups > before; }));
    return fd;
  }

  const uint16_t port_ = test::FreePort();
  const std::shared_ptr<CountingHandler> handler_ = std::make_shared<CountingHandler>();
  TcpServer server_;
};

TEST_F(HealthCheck, StopEndsConnectionsAndStartListensAgain) {
  const base::ScopedFD held = Start();
  server_.stop();
  EXPECT_EQ(handler_->finishes, 1);
  EXPECT_TRUE(ClosedByServer(held));
  EXPECT_FALSE(ConnectTcp(port_).is_valid());

  handler_->accepting = false;
  EXPECT_TRUE(ClosedByServer(Start()));
  EXPECT_EQ(handler_->finishes, 1);
}

TEST_F(HealthCheck, BytesAreDiscardedOnceAndChecksLeaveNoDescriptor) {
  const base::ScopedFD talker = Start();
  const test::DescriptorSnapshot before;
  ASSERT_EQ(send(talker.get(), "GET /", 5, 0), 5);

  for (int check = 1; check <= 1000; ++check) {
    ASSERT_TRUE(ConnectTcp(port_).is_valid());
    ASSERT_TRUE(WaitUntil([&] { return handler_->finishes + 50 >= check; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_->finishes == 1000; }));
  EXPECT_TRUE(WaitUntil([&] { return before.OpenedSince("socket:").empty(); }))
      << testing::PrintToString(before.OpenedSince("socket:")) << " still open";
  EXPECT_EQ(handler_->reads, 1);

  char byte;
  EXPECT_EQ(recv(talker.get(), &byte, 1, MSG_DONTWAIT), -1) << "still open, and unanswered";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(HealthCheck, OutlastsTheDescriptorLimit) {
  const base::ScopedFD first = Start();
  // The sanitizer needs descriptors when it first sees a virtual call.
  ASSERT_EQ(send(first.get(), "x", 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return handler_->reads == 1; }));

  std::vector<base::ScopedFD> peers(20);
  for (base::ScopedFD& peer : peers) peer.reset(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in server_address{};
  socklen_t length = sizeof server_address;
  auto* const address = reinterpret_cast<sockaddr*>(&server_address);
  ASSERT_EQ(getpeername(first.get(), address, &length), 0);

  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  const rlimit exhausted{.rlim_cur = 3, .rlim_max = usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  for (const base::ScopedFD& peer : peers) ASSERT_EQ(connect(peer.get(), address, length), 0);
  for (int reads = 2; reads <= 3; ++reads) {
    ASSERT_EQ(send(first.get(), "x", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return handler_->reads == reads; }));
  }
  EXPECT_EQ(handler_->setups, 1);

  setrlimit(RLIMIT_NOFILE, &usual);
  EXPECT_TRUE(WaitUntil([&] { return handler_->setups == 21; }));
}

TEST_F(HealthCheck, ANewConnectionBeyondTheLimitClosesTheOldest) {
  constexpr size_t kLimit = 3;
  server_.set_limits({.connections = kLimit});
  std::vector<base::ScopedFD> peers;
  peers.push_back(Start());
  for (int i = 1; i < 10; ++i) {
    peers.push_back(ConnectTcp(port_));
    ASSERT_TRUE(WaitUntil([&] { return handler_->setups == i + 1; }));
    EXPECT_LE(server_.counts().held, kLimit);
  }
  EXPECT_TRUE(WaitUntil([&] { return server_.counts().held == kLimit; }));
  EXPECT_EQ(server_.counts().replaced, 7);
  EXPECT_EQ(handler_->finishes, 7);
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i < 7) {
      EXPECT_TRUE(WaitUntil([&] { return SeenClosed(peers[i]); })) << i;
    } else {
      EXPECT_FALSE(SeenClosed(peers[i])) << i;
    }
  }
  EXPECT_TRUE(ConnectTcp(port_).is_valid()) << "the port still answers";
}

TEST_F(HealthCheck, ANewConnectionClosesTheOldestEvenWhenTheOldestHasJustSpoken) {
  server_.set_limits({.connections = 2});
  const base::ScopedFD oldest = Start();
  const base::ScopedFD busy = ConnectTcp(port_);
  ASSERT_TRUE(WaitUntil([&] { return handler_->setups == 2; }));

  // While the listener reads `busy`, a new connection arrives and then the oldest speaks: the
  // next wait reports both, the accept closes the oldest, and its bytes are still reported.
  handler_->gated = true;
  ASSERT_EQ(send(busy.get(), "x", 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return handler_->reads == 1; }));
  const base::ScopedFD newest = ConnectTcp(port_);
  ASSERT_TRUE(newest.is_valid());
  ASSERT_EQ(send(oldest.get(), "x", 1, 0), 1);
  handler_->gated = false;

  EXPECT_TRUE(WaitUntil([&] { return SeenClosed(oldest); }));
  EXPECT_TRUE(WaitUntil([&] { return server_.counts().replaced == 1; }));
  EXPECT_EQ(server_.counts().held, 2);
  EXPECT_EQ(handler_->finishes, 1);
  EXPECT_FALSE(SeenClosed(busy));
  EXPECT_FALSE(SeenClosed(newest));
  EXPECT_TRUE(ConnectTcp(port_).is_valid()) << "the listener still runs";
  EXPECT_TRUE(WaitUntil([&] { return handler_->setups == 4; }));
}

TEST_F(HealthCheck, ASilentConnectionIsClosedAndATalkingOneIsKept) {
  server_.set_limits({.idle = std::chrono::milliseconds(600)});
  const base::ScopedFD talker = Start();
  const base::ScopedFD silent = ConnectTcp(port_);
  ASSERT_TRUE(WaitUntil([&] { return handler_->setups == 2; }));

  // The talker was accepted first, so it would be closed first if silence counted from the accept.
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (!SeenClosed(silent)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent one is never closed";
    ASSERT_EQ(send(talker.get(), "x", 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(SeenClosed(talker));
  EXPECT_EQ(server_.counts().idle, 1);
  EXPECT_TRUE(WaitUntil([&] { return server_.counts().held == 1; }));

  EXPECT_TRUE(WaitUntil([&] { return SeenClosed(talker); })) << "once it falls silent too";
  EXPECT_EQ(server_.counts().idle, 2);
  EXPECT_EQ(handler_->finishes, 2);
}

TEST_F(HealthCheck, TheBacklogIsFiveUnlessTheEnvironmentSaysOtherwise) {
  // For a listening socket, ss shows the backlog where others show the send queue.
  const auto backlog = [&] {
    test::ChildProcess ss({"ss", "-Hltn", "sport = :" + std::to_string(port_)});
    ss.Wait();
    std::istringstream columns(ss.Output());
    std::string state, queued, limit;
    columns >> state >> queued >> limit;
    return limit;
  };
  for (const char* listenq : {"16", static_cast<const char*>(nullptr)}) {
    if (listenq) {
      setenv("LISTENQ", listenq, 1);
    } else {
      unsetenv("LISTENQ");
    }
    static_cast<void>(Start());
    EXPECT_EQ(backlog(), listenq ? listenq : "5");
    server_.stop();
  }
}

TEST_F(HealthCheck, APortInUseEndsTheProcess) {
  const auto listen_twice = [&] {
    const base::ScopedFD held = Start();
    TcpServer second;
    second.add_handler("127.0.0.1", port_, handler_);
    second.start();
  };
  EXPECT_EXIT(listen_twice(), testing::ExitedWithCode(1),
              "tcp_listen error for 127.0.0.1, [0-9]+: Address already in use");
}

}  // namespace
}  // namespace health_check
