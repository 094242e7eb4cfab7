/*
 * Checks the poller that waits on sockets and tells observers which of them are readable. Its
 * passes run on the message loop of one module thread, so the tests steer it from outside:
 * LoopStall holds the loop back until input is ready, and an empty task sent with RunOn shows that
 * earlier tasks are done. What a pass did is read from a Recorder or from log lines caught by a
 * message handler. The handler, the log level and the wait time are global to the process, so a
 * test that changes them puts them back.
 */
#include "common/orvel/events/poller/kry_policy_poller.h"

#include <gmock/gmock.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "support/io/loops.h"
#include "support/run_on_loop.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Starts the module threads once per process, however many tests ask. The exit manager is made
// before the threads, since singletons of the base library register their clean-up with it.
base::MessageLoop* PollLoop() {
  static const bool started = [] {
    static base::AtExitManager exit_manager;
    tesk_module_thread_init();
    return true;
  }();
  static_cast<void>(started);
  return tesk_main_loop_get(MODULE_KRYD_POLICY_SYNCHOR_RECV);
}

// What reached an observer, and where.
class Recorder : public kry::KryPolicyObserver {
 public:
  void OnEpollEvent(int fd, uint32_t events) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({fd, events, base::MessageLoop::current()->thread_name()});
    // Runs with mutex_ held, which is not recursive: the callback must not call count(), calls()
    // or OnEpollEvent() itself, but may post a task that does.
    if (on_first_call_ && calls_.size() == 1) on_first_call_();
  }

  struct Call {
    int fd;
    uint32_t events;
    std::string thread;
  };

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count() { return calls().size(); }

  // Set it before the observer is added, because OnEpollEvent() reads it on the poll thread and
  // this write takes no lock.
  std::function<void()> on_first_call_;

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Counts the passes that have ended, from their log lines.
std::atomic<int> g_passes = 0;
std::atomic<std::chrono::steady_clock::time_point> g_last_pass;
std::atomic<std::chrono::nanoseconds> g_shortest_gap = std::chrono::nanoseconds::max();

bool CountPasses(int, const char*, int, size_t, const std::string& text) {
  if (text.find("Poll LumoEpollWait n: 0") == std::string::npos) return true;
  const auto now = std::chrono::steady_clock::now();
  // The first pass has no predecessor and only leaves its time. Three passes thus give two gaps.
  if (g_passes++ > 0) {
    const auto gap = now - g_last_pass.load();
    if (gap < g_shortest_gap.load()) g_shortest_gap = gap;
  }
  g_last_pass = now;
  return true;
}

class PolicyPoller : public SocketTest {
 protected:
  PolicyPoller() { PollLoop(); }
};

TEST_F(PolicyPoller, TellsTheObserverOfAReadableSocketOnItsThread) {
  const auto [client, accepted] = Connect();
  kry::KryPolicyPoller poller;
  Recorder observer, second;
  ASSERT_EQ(poller.AddObserver(accepted, &observer), 0);
  EXPECT_EQ(poller.AddObserver(accepted, &second), -1);
  SendAll(client, "x");
  ASSERT_TRUE(WaitUntil([&] { return observer.count() == 1; }));
  const Recorder::Call call = observer.calls()[0];
  EXPECT_EQ(call.fd, accepted);
  EXPECT_EQ(call.events, uint32_t{EPOLLIN});
  EXPECT_EQ(call.thread, "kryd_policy_synchor_recv_thread");
  EXPECT_EQ(second.count(), 0u);

  // An observer that could not be watched does not take the events of the next one.
  const int unbound = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  // A refused call must leave no trace, or the event sent after the bind could reach this observer
  // instead of the second.
  EXPECT_EQ(poller.AddObserver(unbound, &observer), -1);
  ASSERT_EQ(LumoBind(unbound, SocketAddress(kServerId, 95), SocketAddress::kSize), 0);
  ASSERT_EQ(poller.AddObserver(unbound, &second), 0);
  const int sender = ConnectedSocket(device_, server_, 95, SOCK_DGRAM);
  SendAll(sender, "y");
  ASSERT_TRUE(WaitUntil([&] { return second.count() == 1; }));
  EXPECT_EQ(second.calls()[0].fd, unbound);
  // Still one: the unread byte on the first socket has not been reported again.
  EXPECT_EQ(observer.count(), 1u);

  EXPECT_EQ(poller.RemoveObserver(sender), -1);
  EXPECT_EQ(poller.RemoveObserver(accepted), 0);
  poller.Stop();
}

TEST_F(PolicyPoller, APassHandsOutAtMostTwoHundredDescriptors) {
  constexpr int kReceivers = 201;
  const int sender = BoundSocket(device_, SOCK_DGRAM);
  std::vector<int> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    const auto port = static_cast<uint16_t>(1000 + i);
    receivers.push_back(BoundSocket(server_, SOCK_DGRAM, port));
    ASSERT_EQ(LumoSendTo(sender, "x", 1, 0, SocketAddress(kServerId, port), SocketAddress::kSize),
              1);
  }
  std::sort(receivers.begin(), receivers.end());
  Recorder observer;
  // Runs between the first pass and the next.
  observer.on_first_call_ = [&observer] {
    // Posted from within the first pass, so it runs after that pass has ended. The -1 it records
    // marks the border between the two passes.
    base::MessageLoop::current()->PostTask(FROM_HERE,
                                           [&observer] { observer.OnEpollEvent(-1, 0); });
  };
  LoopStall stall(PollLoop());  // The first pass waits until every descriptor is ready.
  kry::KryPolicyPoller poller;
  for (const int fd : receivers) {
    char byte = 0;
    ASSERT_TRUE(WaitUntil([&] {
      return LumoRecvFrom(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT, nullptr, nullptr) == 1;
    }));
    ASSERT_EQ(poller.AddObserver(fd, &observer), 0);
  }
  stall.Release();
  ASSERT_TRUE(WaitUntil([&] { return observer.count() == kReceivers + 1; }));
  // The first pass gives 200 descriptors, then comes the marker, and the second pass gives the one
  // left over: 202 calls in all.
  std::vector<int> expected(receivers.begin(), receivers.begin() + 200);
  expected.push_back(-1);
  expected.push_back(receivers.back());
  std::vector<int> order;
  for (const Recorder::Call& call : observer.calls()) order.push_back(call.fd);
  EXPECT_EQ(order, expected);
  poller.Stop();
}

std::mutex g_unknown_mutex;
std::vector<std::string> g_unknown;

bool CollectUnknownEvents(int, const char*, int, size_t, const std::string& text) {
  const size_t at = text.find("Pollunknown fd or event, ");
  if (at == std::string::npos) return false;
  std::lock_guard lock(g_unknown_mutex);
  // The marker is 25 characters long. If it starts the text and "fd: 7 event: 8" with a newline
  // follows, at is 0 and the last other character is at 38, so 38 - 24 gives the 14 characters
  // wanted.
  g_unknown.push_back(text.substr(at + 25, text.find_last_not_of('\n') - at - 24));
  return true;
}

TEST_F(PolicyPoller, PassesOverEventsWithoutInputAndHandlesTheRest) {
  // A stream socket would turn readable as it closes.
  const int closed = BoundSocket(server_, SOCK_DGRAM);
  const auto [client, readable] = Connect();
  Recorder observer;
  logging::SetLogMessageHandler(CollectUnknownEvents);
  {
    LoopStall stall(PollLoop());
    kry::KryPolicyPoller poller;
    ASSERT_EQ(poller.AddObserver(closed, &observer), 0);
    ASSERT_EQ(poller.AddObserver(readable, &observer), 0);
    // Closed without RemoveObserver(), so the poller has not been told when its pass begins. The
    // stall lets this event and the readable socket meet in the same pass.
    LumoClose(closed);
    SendAll(client, "x");
    char byte = 0;
    ASSERT_TRUE(WaitUntil(
        [&, readable = readable] { return LumoReceive(readable, &byte, 1, MSG_PEEK) == 1; }));
    stall.Release();
    ASSERT_TRUE(WaitUntil([&] { return observer.count() == 1; }));
    poller.Stop();
  }
  logging::SetLogMessageHandler(nullptr);
  ASSERT_EQ(observer.count(), 1u);
  EXPECT_EQ(observer.calls()[0].fd, readable);
  std::lock_guard lock(g_unknown_mutex);
  // The value 8 lacks the EPOLLIN bit, which is 1, so the observer is not called and the
  // descriptor is only logged.
  EXPECT_THAT(g_unknown, ElementsAre("fd: " + std::to_string(closed) + " event: 8"));
}

TEST_F(PolicyPoller, AnIdlePassWaitsAndNoneRunsAfterStop) {
  EXPECT_EQ(PolicyPollerWaitTimeout.get(), 2000);
  PolicyPollerWaitTimeout.set(200);
  logging::SetLogMessageHandler(CountPasses);
  logging::SetMinLogLevel(-1);
  kry::KryPolicyPoller poller;
  ASSERT_TRUE(WaitUntil([] { return g_passes >= 3; }));
  EXPECT_GE(g_shortest_gap.load(), 200ms);

  poller.Stop();
  const int passes = g_passes;
  RunOn(PollLoop(), [] {});
  // The first empty task flushes what was queued when Stop() returned, the second what such a task
  // may have queued in turn.
  RunOn(PollLoop(), [] {});
  EXPECT_EQ(g_passes, passes);
  logging::SetMinLogLevel(logging::kInfo);
  logging::SetLogMessageHandler(nullptr);
  PolicyPollerWaitTimeout.set(2000);

  // A poller that goes while its pass waits or is queued leaves nothing behind.
  for (int i = 0; i < 20; ++i) kry::KryPolicyPoller();
  RunOn(PollLoop(), [] {});
}

std::atomic<int> g_failed_passes = 0;

bool CountFailedPasses(int, const char*, int, size_t, const std::string& text) {
  if (text.find("Poll LumoEpollWait n: -1") != std::string::npos) ++g_failed_passes;
  return true;
}

TEST_F(PolicyPoller, WithoutAnInstanceItFailsItsCallsAndStopsPolling) {
  std::vector<int> taken;
  // Uses up the agent's descriptors, so that the poller made below cannot get an epoll instance.
  for (int fd = Agent().AllocateSocketFd(); fd > 0; fd = Agent().AllocateSocketFd()) {
    taken.push_back(fd);
  }
  logging::SetLogMessageHandler(CountFailedPasses);
  logging::SetMinLogLevel(-1);
  {
    kry::KryPolicyPoller poller;
    Recorder observer;
    EXPECT_EQ(poller.AddObserver(taken.front(), &observer), -1);
    ASSERT_TRUE(WaitUntil([] { return g_failed_passes == 1; }));
    RunOn(PollLoop(), [] {});
    RunOn(PollLoop(), [] {});
    // A pass that kept posting itself after the error would have been counted again by now.
    EXPECT_EQ(g_failed_passes, 1);
  }
  logging::SetMinLogLevel(logging::kInfo);
  logging::SetLogMessageHandler(nullptr);
  for (const int fd : taken) Agent().ReleaseSockectFd(fd);
}

}  // namespace
}  // namespace test
