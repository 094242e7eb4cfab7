/*
 * Tests an epoll interface over the sockets that SocketTest provides: what waits report in level
 * and edge mode, how adds, changes and removals act, and what happens when sockets or instances
 * close under a wait. WaitFor arms an instance, waits once and turns the result into descriptor
 * and mask pairs for the matchers. Zero-timeout waits check the state of the moment, so data in
 * flight is first awaited through WaitUntilReadable or a long wait. Tests of sleeping run the wait
 * on another thread and take a future still unfinished after 20 ms as a sign that it sleeps.
 */
#include <gmock/gmock.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/descriptors.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Only bounds a failing test.
constexpr int kLongWait = 30'000;

using Ready = std::pair<int, uint32_t>;
using Events = std::vector<Ready>;

// One armed wait, as a poller makes it.
Events WaitFor(int epfd, int timeout_ms, int max_events = 16) {
  std::vector<epoll_event> events(max_events);
  // Arming comes before every wait: an unarmed one returns 0 at once when nothing is ready, even
  // with a timeout of -1.
  EXPECT_EQ(LumoEpollStartWait(epfd), 0);
  const int count = LumoEpollWait(epfd, events.data(), max_events, timeout_ms, nullptr);
  Events ready;
  // A count of 0 or -1 skips the loop, so a failed wait looks the same as one that found nothing.
  for (int i = 0; i < count; ++i) {
    // epoll_event is packed on x86-64, and emplace_back takes references, which cannot bind to
    // packed fields; hence the copies.
    const int fd = events[i].data.fd;
    const uint32_t mask = events[i].events;
    ready.emplace_back(fd, mask);
  }
  return ready;
}

// Stores fd in the event's data as well, since WaitFor reads the descriptor back from there and a
// modify looks up its socket by it.
int Control(int epfd, int operation, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return LumoEpollCtl(epfd, operation, fd, &event);
}

int Watch(int epfd, int fd, uint32_t events) { return Control(epfd, EPOLL_CTL_ADD, fd, events); }

// Looks at errno only after -1, because a call that succeeds need not clear it.
int ErrorOf(int result) { return result == -1 ? errno : 0; }

// Peeks, so the bytes stay for the instance to report and for later reads. The peek must return
// exactly `bytes`, so the caller passes the total unread so far, such as 2 after sending "a" and
// then "b". A failed assertion here leaves only this function, not the test that called it.
void WaitUntilReadable(int fd, size_t bytes) {
  std::string peeked(bytes, '\0');
  ASSERT_TRUE(WaitUntil([&] {
    return LumoReceive(fd, peeked.data(), bytes, MSG_PEEK | MSG_DONTWAIT) == int(bytes);
  }));
}

using Epoll = SocketTest;

TEST_F(Epoll, LevelModeReportsUntilTheDataIsRead) {
  const auto [client, accepted] = Connect();
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN), 0);
  EXPECT_THAT(WaitFor(epfd, 0), IsEmpty());

  SendAll(client, "abc");
  EXPECT_THAT(WaitFor(epfd, kLongWait), ElementsAre(Ready(accepted, EPOLLIN)));
  // The three bytes are still unread, so a second wait reports them again without new data.
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(accepted, EPOLLIN)));
  EXPECT_EQ(ReceiveUpTo(accepted, 3), "abc");
  EXPECT_THAT(WaitFor(epfd, 0), IsEmpty());

  // Data that came before the add is reported too.
  SendAll(client, "d");
  // Once the byte is known to be there, the empty result after the delete can only come from the
  // delete, not from a late arrival.
  WaitUntilReadable(accepted, 1);
  EXPECT_EQ(Control(epfd, EPOLL_CTL_DEL, accepted, 0), 0);
  EXPECT_THAT(WaitFor(epfd, 0), IsEmpty());
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN), 0);
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(accepted, EPOLLIN)));
  EXPECT_EQ(LumoClose(epfd), 0);
  // The number is free after the first close, so the second one fails.
  EXPECT_EQ(ErrorOf(LumoClose(epfd)), EBADF);
}

TEST_F(Epoll, EdgeModeReportsOncePerTransition) {
  const auto [client, accepted] = Connect();
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN | EPOLLET), 0);

  SendAll(client, "a");
  EXPECT_THAT(WaitFor(epfd, kLongWait), ElementsAre(Ready(accepted, EPOLLIN)));
  EXPECT_THAT(WaitFor(epfd, 0), IsEmpty());
  SendAll(client, "b");
  WaitUntilReadable(accepted, 2);
  // "b" arrives while "a" is unread. The socket was readable already, so this is no transition;
  // Linux's own edge mode would report the new data.
  EXPECT_THAT(WaitFor(epfd, 0), IsEmpty());

  // Reading both bytes makes the socket unreadable, which lets "c" count as a new transition.
  EXPECT_EQ(ReceiveUpTo(accepted, 2), "ab");
  SendAll(client, "c");
  EXPECT_THAT(WaitFor(epfd, kLongWait), ElementsAre(Ready(accepted, EPOLLIN)));
  LumoClose(epfd);
}

TEST_F(Epoll, HandsOutTheLowestDescriptorsFirstAndKeepsTheRest) {
  std::vector<Pair> pairs = {Connect(), Connect(), Connect()};
  const int level = LumoEpollCreate(1);
  const int edge = LumoEpollCreate(1);
  for (const Pair& pair : pairs) {
    ASSERT_EQ(Watch(level, pair.accepted, EPOLLIN), 0);
    ASSERT_EQ(Watch(edge, pair.accepted, EPOLLIN | EPOLLET), 0);
  }
  // Data arrives at the highest descriptor first, so the ascending order expected below cannot
  // come from the order of arrival.
  for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
    SendAll(pair->client, "x");
    WaitUntilReadable(pair->accepted, 1);
  }
  const int a = pairs[0].accepted, b = pairs[1].accepted, c = pairs[2].accepted;
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  // With room for two of three, a level instance gives a and b, and the next wait starts from a
  // again.
  EXPECT_THAT(WaitFor(level, 0, 2), ElementsAre(Ready(a, EPOLLIN), Ready(b, EPOLLIN)));
  EXPECT_THAT(WaitFor(level, 0),
              ElementsAre(Ready(a, EPOLLIN), Ready(b, EPOLLIN), Ready(c, EPOLLIN)));
  EXPECT_THAT(WaitFor(edge, 0, 2), ElementsAre(Ready(a, EPOLLIN), Ready(b, EPOLLIN)));
  // Reporting a and b used up their edges, while c, which did not fit, is kept for this wait.
  EXPECT_THAT(WaitFor(edge, 0), ElementsAre(Ready(c, EPOLLIN)));
  EXPECT_THAT(WaitFor(edge, 0), IsEmpty());
  LumoClose(level);
  LumoClose(edge);
}

TEST_F(Epoll, ReportsAClosedSocketOfAnyKindOnceAndLetsItsNumberBeWatchedAgain) {
  const int epfd = LumoEpollCreate(1);
  const std::function<int()> kSockets[] = {[&] { return Connect().client; },
                                           [&] { return BoundSocket(device_, SOCK_DGRAM); },
                                           [&] { return ListeningSocket(server_, 97); }};
  for (const auto& make : kSockets) {
    // Each kind runs twice: with the close reported before the number is used again, and with that
    // report still pending.
    for (const bool wait_first : {true, false}) {
      const int fd = make();
      const std::string kind = std::to_string(&make - kSockets) + (wait_first ? " waits" : "");
      ASSERT_EQ(Watch(epfd, fd, EPOLLIN), 0) << kind;
      EXPECT_EQ(LumoClose(fd), 0);
      if (wait_first) {
        const Events ready = WaitFor(epfd, kLongWait);
        ASSERT_EQ(ready.size(), 1u) << kind;
        EXPECT_EQ(ready[0].first, fd);
        // Tests the one bit, since other events may come along with the error.
        EXPECT_TRUE(ready[0].second & EPOLLERR) << kind << ": " << ready[0].second;
        EXPECT_THAT(WaitFor(epfd, 0), IsEmpty()) << kind;
      }
      // The next socket of that number has nothing to report.
      ASSERT_EQ(LumoCreateSocket(fd, kLumoDomain, SOCK_DGRAM, 0), fd);
      // The socket is bound first because an add may refuse an unbound one with EBADF, as
      // RefusesWhatItCannotWatch shows for a stream.
      ASSERT_EQ(LumoBind(fd, SocketAddress(kDeviceId, 0), SocketAddress::kSize), 0);
      // Without a wait in between, the closed socket's entry must neither make this add fail with
      // EEXIST nor pass its error on to the new socket.
      EXPECT_EQ(Watch(epfd, fd, EPOLLIN), 0) << kind;
      EXPECT_THAT(WaitFor(epfd, 0), IsEmpty()) << kind;
      EXPECT_EQ(Control(epfd, EPOLL_CTL_DEL, fd, 0), 0);
      LumoClose(fd);
    }
  }
  LumoClose(epfd);
}

TEST_F(Epoll, AModifyChangesWhatIsReportedAtOnce) {
  const auto [client, accepted] = Connect();
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, client, EPOLLIN | EPOLLOUT), 0);
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(client, EPOLLOUT)));
  SendAll(accepted, "x");
  WaitUntilReadable(client, 1);
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(client, EPOLLIN | EPOLLOUT)));
  EXPECT_EQ(Control(epfd, EPOLL_CTL_MOD, client, EPOLLIN), 0);
  // The client can still send, but the modify took EPOLLOUT out of the mask, and a zero timeout
  // already shows the change.
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(client, EPOLLIN)));
  EXPECT_EQ(Control(epfd, EPOLL_CTL_MOD, client, EPOLLOUT), 0);
  // "x" is still unread, yet it goes unreported because only EPOLLOUT is asked for now.
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(client, EPOLLOUT)));

  // An unconnected datagram socket can send to anyone.
  const int datagram = BoundSocket(device_, SOCK_DGRAM);
  ASSERT_EQ(Watch(epfd, datagram, EPOLLOUT), 0);
  EXPECT_THAT(WaitFor(epfd, 0), ElementsAre(Ready(client, EPOLLOUT), Ready(datagram, EPOLLOUT)));
  LumoClose(epfd);
}

TEST_F(Epoll, RefusesWhatItCannotWatch) {
  const auto [client, accepted] = Connect();
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN), 0);
  // A second add is refused even though it asks for other events; only a modify changes the mask.
  EXPECT_EQ(ErrorOf(Watch(epfd, accepted, EPOLLOUT)), EEXIST);
  const int unbound = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  for (const int fd : {unbound, epfd, 0, 19'999, 20'001}) {
    EXPECT_EQ(ErrorOf(Watch(epfd, fd, EPOLLIN)), EBADF) << fd;
  }

  // These leave errno alone.
  errno = EDOM;
  // The client is a connected socket, but it was never added to this instance.
  EXPECT_EQ(Control(epfd, EPOLL_CTL_MOD, client, EPOLLIN), -1);
  EXPECT_EQ(Control(epfd, EPOLL_CTL_DEL, client, 0), -1);
  EXPECT_EQ(Control(epfd, 7, accepted, EPOLLIN), -1);
  EXPECT_EQ(Control(client, EPOLL_CTL_ADD, accepted, EPOLLIN), -1);
  // A modify finds its socket in the event's data.
  epoll_event no_socket{.events = EPOLLIN, .data = {.fd = unbound + 1}};
  // The descriptor argument names a watched socket, and the call still fails because the data
  // names another.
  EXPECT_EQ(LumoEpollCtl(epfd, EPOLL_CTL_MOD, accepted, &no_socket), -1);
  epoll_event event{};
  for (const int fd : {client, 0}) {
    EXPECT_EQ(LumoEpollStartWait(fd), -1);
    EXPECT_EQ(LumoEpollWait(fd, &event, 1, 0, nullptr), -1);
    EXPECT_EQ(LumoEpollWaitCancel(fd), -1);
    EXPECT_EQ(LumoEpollClose(fd), -1);
  }
  // EDOM was set before the failing calls, so its survival shows that none of them wrote errno.
  EXPECT_EQ(errno, EDOM);
  // The refused calls left the original watch in place, so the first delete succeeds and the
  // second finds nothing.
  EXPECT_EQ(Control(epfd, EPOLL_CTL_DEL, accepted, 0), 0);
  EXPECT_EQ(Control(epfd, EPOLL_CTL_DEL, accepted, 0), -1);
  LumoClose(epfd);
}

TEST_F(Epoll, AWaitSleepsOnlyWhenArmedAndUntilReleased) {
  const auto [client, accepted] = Connect();
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN), 0);
  epoll_event event{};
  int count = 77;
  // Without arming, even an endless timeout returns at once and leaves the count argument at 77.
  EXPECT_EQ(LumoEpollWait(epfd, &event, 1, -1, &count), 0);
  EXPECT_EQ(count, 77);

  // Armed on this thread before the waiter starts: arming belongs to the instance, not to the
  // thread that waits.
  EXPECT_EQ(LumoEpollStartWait(epfd), 0);
  auto waiter = std::async(std::launch::async, [epfd] {
    epoll_event events[4];
    return LumoEpollWait(epfd, events, 4, -1, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(LumoEpollWaitCancel(epfd), 0);
  EXPECT_EQ(waiter.get(), 0);
  LumoClose(epfd);
}

// Run under the sanitizers, these show that nothing is used after its owner has let it go.
TEST_F(Epoll, ClosingSocketsAndInstancesDuringWaitsIsClean) {
  const auto [client, accepted] = Connect();
  const int datagram = BoundSocket(server_, SOCK_DGRAM);
  const int epfd = LumoEpollCreate(1);
  for (const int fd : {client, accepted, datagram}) ASSERT_EQ(Watch(epfd, fd, EPOLLIN), 0);

  const auto armed_wait = [epfd] {
    return std::async(std::launch::async, [epfd] { return WaitFor(epfd, -1); });
  };
  auto waiter = armed_wait();
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  LumoClose(datagram);
  const Events woken = waiter.get();
  ASSERT_FALSE(woken.empty());
  // Reports come in ascending order and the datagram socket has the highest number, so its entry
  // is the last.
  EXPECT_EQ(woken.back().first, datagram);

  waiter = armed_wait();
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  // The wait has no timeout, so the close itself has to end it, or the next line would block for
  // good.
  EXPECT_EQ(LumoClose(epfd), 0);
  waiter.wait();
  // The sockets no longer know the instance.
  SendAll(client, "after");
  EXPECT_EQ(ReceiveUpTo(accepted, 5), "after");
  LumoClose(client);
  LumoClose(accepted);
}

// Events, waits, changes and closes of both sockets and instances race one another.
TEST_F(Epoll, SurvivesClosesThatRaceWithEventsAndWaits) {
  for (int round = 0; round < 20; ++round) {
    const auto [client, accepted] = Connect();
    const int epfd = LumoEpollCreate(1);
    // Odd rounds watch in edge mode, even rounds in level mode.
    ASSERT_EQ(Watch(epfd, accepted, EPOLLIN | (round % 2 ? uint32_t{EPOLLET} : 0u)), 0);
    ASSERT_EQ(Watch(epfd, client, EPOLLIN | EPOLLOUT), 0);
    std::atomic<bool> done = false;
    auto waiter = std::async(std::launch::async, [&, epfd = epfd] {
      epoll_event events[4];
      while (!done) {
        LumoEpollStartWait(epfd);
        // The 5 ms timeout lets the loop look at `done` again. Results are ignored because the
        // instance may close between any two calls.
        LumoEpollWait(epfd, events, 4, 5, nullptr);
      }
    });
    auto sender = std::async(std::launch::async, [&, client = client] {
      for (int i = 0; i < 50 && !done; ++i) LumoSend(client, "x", 1, MSG_DONTWAIT);
    });
    auto changer = std::async(std::launch::async, [&, epfd = epfd, client = client] {
      for (int i = 0; i < 50 && !done; ++i) Control(epfd, EPOLL_CTL_MOD, client, EPOLLIN);
    });
    char bytes[16];
    LumoReceive(accepted, bytes, sizeof(bytes), MSG_DONTWAIT);
    // Odd rounds close the instance before the socket, even rounds the socket first, both while
    // the three threads still run.
    if (round % 2) {
      LumoClose(epfd);
      LumoClose(accepted);
    } else {
      LumoClose(accepted);
      LumoClose(epfd);
    }
    done = true;
    // The threads hold `done` by reference and use the client, so all of them must finish before
    // the client closes and the round ends.
    waiter.get();
    sender.get();
    changer.get();
    LumoClose(client);
  }
}

TEST_F(Epoll, WaitsWithoutKernelDescriptors) {
  const auto [client, accepted] = Connect();
  // Taken after Connect, so that only descriptors opened for the instance and its wait would show
  // up.
  const DescriptorSnapshot before;
  const int epfd = LumoEpollCreate(1);
  ASSERT_EQ(Watch(epfd, accepted, EPOLLIN), 0);
  auto waiter = std::async(std::launch::async, [epfd] { return WaitFor(epfd, kLongWait); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  // Checked while the wait sleeps, and again after the close, to catch both a descriptor held
  // during the wait and one left behind.
  EXPECT_THAT(before.OpenedSince(), IsEmpty());
  SendAll(client, "x");
  EXPECT_THAT(waiter.get(), ElementsAre(Ready(accepted, EPOLLIN)));
  LumoClose(epfd);
  EXPECT_THAT(before.OpenedSince(), IsEmpty());
}

}  // namespace
}  // namespace test
