// Floods of first packets, and the hosts already in beside them.

#include <thread>

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// Anyone can send first packets, and the host queries that they cost must not crowd out the data of
// the hosts already in. Those the bound has no room for are dropped before they are built.
TEST_F(Endpoint, AFloodOfFirstPacketsWaitsForNoMoreAnswersThanItsBoundWhileAHostsFramesFlow) {
  constexpr int kFlightLimit = 16;
  constexpr int kFlood = 10 * kFlightLimit;
  param_host_query_flight_limit.set(kFlightLimit);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  const std::unique_ptr<LiveDevice> live = ConnectRegisteredDevice(kHost);
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; }));
  const size_t device_queries = relay_.Count(test::relay_type::kQuery);

  uint32_t forged = 0x10000;
  size_t frames = 0;
  size_t queries = device_queries;
  for (int round = 1; round <= 2; ++round) {
    relay_.Hold(test::relay_type::kQuery);
    for (int i = 0; i < kFlood; ++i) {
      OfferFrom(test::ForgedFirstPacket(IdOf(forged), 1), forged);
      ++forged;
      if (i % kFlightLimit != 0) continue;
      ASSERT_TRUE(FrameReachesTheRelay(*live, frames, "live")) << round << " " << i;
    }
    EXPECT_EQ(budget.in_flight(), size_t{kFlightLimit});
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->unestablished_count(); }),
              size_t{kFlightLimit});
    // Each of the others came from an address of its own, and waits its turn.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }),
              size_t{kFlood - kFlightLimit});
    // The answers show that the senders lack the keys, and free the room for those that wait.
    queries += kFlightLimit;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
    EXPECT_EQ(queries, device_queries + round * kFlood);
  }
  EXPECT_TRUE(live->device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// A relay that answers at once never lets the queries in flight reach their bound, so it is the
// rate alone that holds what strangers' first packets ask of it. Time moves only by hand.
TEST_F(Endpoint, AFloodOfFirstPacketsThatTheRelayAnswersAtOnceAsksNoMoreInAnIntervalThanTheRate) {
  constexpr int kRate = 8;
  constexpr int kFlood = 10 * kRate;
  param_host_query_rate.set(kRate);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  HandClock& clock = MoveBudgetClockByHand();

  uint32_t forged = 0x10000;
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < kFlood; ++i, ++forged) {
      OfferFrom(test::ForgedFirstPacket(IdOf(forged), 1), forged);
    }
    // The others wait, each from an address of its own, for the intervals to come.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }),
              size_t(round * (kFlood - kRate)));
    // Once every answer is in, no query is in flight, and the relay has seen the rate and no more.
    ASSERT_TRUE(test::WaitUntil([&] {
      return budget.in_flight() == 0 &&
             OnDispatchLoop([&] { return endpoint_->unestablished_count(); }) == 0;
    }));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery), size_t(round * kRate)) << round;
    clock.seconds.fetch_add(1);
  }
  // Those that wait have their turns in the intervals to come, the rate in each and no more, and a
  // device that sends its hello in each interval has its own after them.
  const size_t waiting = 2 * (kFlood - kRate);
  size_t left = waiting + 1;  // The device's too.
  size_t intervals = 0;
  while (relay_.Count(test::relay_type::kQuery, kHost) == 0 && intervals <= waiting / kRate + 1) {
    const size_t expected = relay_.Count(test::relay_type::kQuery) + std::min<size_t>(kRate, left);
    left -= std::min<size_t>(kRate, left);
    Offer(FirstPacket(IdOf(kHost), ++intervals));
    ASSERT_TRUE(test::WaitUntil([&] {
      return relay_.Count(test::relay_type::kQuery) >= expected && budget.in_flight() == 0;
    })) << intervals;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery), expected) << intervals;
    clock.seconds.fetch_add(1);
  }
  EXPECT_EQ(intervals, waiting / kRate + 1);
  EXPECT_NE(Admitted(IdOf(kHost)), nullptr);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The first packets that the rate alone keeps waiting, with every answer in, have their turns once
// its interval is over, although nobody sends anything more: a flood that stops leaves none of them
// behind, and a device whose hello waited is asked about without sending it again.
TEST_F(Endpoint, FirstPacketsThatWaitForTheRateHaveTheirTurnsWhenItsIntervalEndsUnasked) {
  constexpr int kRate = 8;
  param_host_query_rate.set(kRate);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  HandClock& clock = MoveBudgetClockByHand();

  uint32_t forged = 0x10000;
  for (int i = 0; i < 2 * kRate; ++i, ++forged) {
    OfferFrom(test::ForgedFirstPacket(IdOf(forged), 1), forged);
  }
  Offer(FirstPacket(IdOf(kHost)));
  ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), size_t(kRate + 1));
  // Every answer in, and the turns that the places it gave back could give already given, before
  // the clock moves: else a place given back late would find the new interval and give a turn
  // itself, and nothing would show whether the interval's end gives them.
  const auto all_answered = [&] {
    if (!test::WaitUntil([&] { return budget.in_flight() == 0; })) return false;
    test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [] {});
    OnDispatchLoop([] {});
    return true;
  };
  ASSERT_TRUE(all_answered());
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), size_t(kRate));

  clock.seconds.fetch_add(1);
  EXPECT_TRUE(
      test::WaitUntil([&] { return relay_.Count(test::relay_type::kQuery) >= size_t(2 * kRate); },
                      std::chrono::seconds(5)));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), size_t(2 * kRate));
  ASSERT_TRUE(all_answered());
  ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
  clock.seconds.fetch_add(1);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }) == 0; },
      std::chrono::seconds(5)));
  EXPECT_NE(Admitted(IdOf(kHost)), nullptr);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// However long first packets wait, and whichever bound keeps them waiting, their turns are tried
// again about once an interval: with the rate's interval long over by the clock and nobody
// sending, the listening thread does not wake over and over for turns that cannot be given.
TEST_F(Endpoint, FirstPacketsThatWaitForAShutBoundWakeTheListeningThreadOnceAnInterval) {
  param_host_query_flight_limit.set(0);
  param_host_query_rate.set(0);
  Start(FRONT_GATEWAY_MODE);
  HandClock& clock = MoveBudgetClockByHand();
  Offer(FirstPacket(IdOf(kHost)));

  // Each try reads the clock a few times; two intervals of real time hold two or three tries.
  constexpr int kReadsOfAFewTries = 20;
  const struct {
    int flight_limit;
    int rate;
  } kCases[] = {{0, 0}, {0, 1 << 20}, {1 << 20, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "flight limit " << c.flight_limit << ", rate " << c.rate);
    param_host_query_flight_limit.set(c.flight_limit);
    param_host_query_rate.set(c.rate);
    const int before = clock.reads.load();
    clock.seconds.fetch_add(2);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(clock.reads.load() - before, kReadsOfAFewTries);
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 0u);
}

// A gateway with one device in, whose frames go on while a stranger's address floods the listening
// socket past the strangers' share.
class EndpointBesideStrangers : public Endpoint {
 protected:
  static constexpr int kShare = 32;
  // What the one address of the flood may have in flight: half the limit.
  static constexpr int kFlightLimit = 8;
  static constexpr int kFlood = 10 * kShare;

  void SetUp() override {
    Endpoint::SetUp();
    live_ = StartBesideStrangers(kShare, kFlightLimit);
    ASSERT_NE(live_, nullptr);
  }

  testing::AssertionResult FrameReachesTheRelay(const std::string& text) {
    return Endpoint::FrameReachesTheRelay(*live_, frames_, text);
  }

  std::unique_ptr<LiveDevice> live_;
  size_t frames_ = 1;  // The first reached the relay at the start.
};

// Every datagram arrives at the one listening socket, and strangers' first packets can keep its
// thread as busy as they like. A connection that is in gets its datagrams on its own thread, so
// that its frames reach the relay past them, while the strangers hold no more than their share.
TEST_F(EndpointBesideStrangers,
       AConnectionsFramesReachTheRelayWhileAFloodOfFirstPacketsHoldsTheListeningThread) {
  HostQueryBudget& budget = Budget();
  size_t queries = relay_.Count(test::relay_type::kQuery);
  const uint64_t refused_before = StrangerShare::refused();

  const test::UdpPeer stranger;
  uint32_t forged = 0x10000;
  for (int round = 1; round <= 2; ++round) {
    relay_.Hold(test::relay_type::kQuery);
    test::LoopStall listening(endpoint_->getDispatchThread());
    for (int i = 0; i < kFlood; ++i) {
      stranger.Send(address_, test::ForgedFirstPacket(IdOf(forged++), 1));
      if (i % kShare != 0) continue;
      ASSERT_TRUE(FrameReachesTheRelay("live")) << round << " " << i;
    }
    // Each forged packet has been read, and those past the share were dropped as they were.
    ASSERT_TRUE(test::WaitUntil([&] {
      return StrangerShare::held() + (StrangerShare::refused() - refused_before) ==
             size_t{kShare} + round * size_t{kFlood - kShare};
    }));
    EXPECT_EQ(StrangerShare::held(), size_t{kShare});

    // Once the thread is free, the share asks the relay no more than the address's part of the
    // flight limit.
    listening.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return StrangerShare::held() == 0; }));
    EXPECT_EQ(budget.in_flight(), size_t{kFlightLimit});
    // The address's newest waits its turn.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
    queries += kFlightLimit;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(live_->device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Counts the tasks that a loop runs for the gateway. The refresh of the loop's timers, which comes
// every 5 ms while any timer waits however many wait, is left out, as are the test's own tasks.
class GatewayTasks final : public base::MessageLoop::TaskObserver {
 public:
  explicit GatewayTasks(base::MessageLoop* loop) : loop_(loop) {
    test::RunOn(loop_, [this] { loop_->AddTaskObserver(this); });
  }
  GatewayTasks(const GatewayTasks&) = delete;
  GatewayTasks& operator=(const GatewayTasks&) = delete;
  ~GatewayTasks() override {
    test::RunOn(loop_, [this] { loop_->RemoveTaskObserver(this); });
  }

  void WillProcessTask(const base::PendingTask&) override {}
  void DidProcessTask(const base::PendingTask& task) override {
    const std::string_view file = task.posted_from.file_name();
    if (file.starts_with("tests/") || file.ends_with("tesk_quic_timer_queue.cc")) return;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  base::MessageLoop* const loop_;
  std::atomic<size_t> count_{0};
};

// Each connection runs on the thread of its descriptor, so a stranger's first packet may cost the
// thread of a host already in what the connection built for it costs there, but nothing more:
// nothing reaches a thread that holds none of the flood's connections, and each connection costs
// its thread the same few tasks, however the flood is sent.
TEST_F(Endpoint, AFloodOfFirstPacketsCostsNoThreadMoreThanTheConnectionsBuiltOnIt) {
  constexpr int kFlightLimit = 64;
  constexpr int kFlood = 10 * kFlightLimit;
  // What one address alone may have in flight: half, beyond which it is held to a sixteenth.
  constexpr size_t kOneAddress = kFlightLimit / 2;
  // Its descriptor's record, its verification, the relay's answer, the answer judged, its close,
  // and its removal: the descriptor's records at the proxy and at the port, and the object itself.
  constexpr size_t kTasksOfAConnection = 8;
  param_host_query_flight_limit.set(kFlightLimit);
  // What waits for room is let in after the answers, on threads that the flood's connections do not
  // tell; a turn costs what any connection costs.
  param_waiting_address_limit.set(0);
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/4);
  HostQueryBudget& budget = Budget();
  const std::vector<base::MessageLoop*> loops =
      net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool();

  const struct {
    const char* name;
    uint32_t addresses;
    bool one_host;  // Under ever new lower words; else a new host each.
    size_t connections;
  } kFloods[] = {
      {"new hosts from one address", 1, false, kOneAddress},
      {"new hosts from 16 addresses", 16, false, kFlightLimit},
      // The first holds the host; the others wait beside it, and the answer judges them.
      {"one host under new lower words", 1, true, 1},
      // The answer is kept, and judges each at once.
      {"the same host again", 1, true, 0},
  };
  constexpr uint32_t kOneHost = 0x20000;
  uint32_t host = 0x10000;
  uint32_t word = 0;
  size_t queries = 0;
  for (const auto& flood : kFloods) {
    std::vector<std::unique_ptr<GatewayTasks>> tasks;
    for (base::MessageLoop* loop : loops) tasks.push_back(std::make_unique<GatewayTasks>(loop));
    relay_.Hold(test::relay_type::kQuery);
    std::vector<uint64_t> ids;
    for (int i = 0; i < kFlood; ++i) {
      ids.push_back(flood.one_host ? IdOf(kOneHost, ++word) : IdOf(++host));
      OfferFrom(test::ForgedFirstPacket(ids.back(), 1), i % flood.addresses);
    }
    std::map<base::MessageLoop*, size_t> built;
    for (const uint64_t id : ids) {
      if (const int fd = DescriptorOf(id)) ++built[QuicThreadPoolGetMessageLoop(fd)];
    }
    size_t connections = 0;
    for (const auto& [loop, count] : built) connections += count;
    ASSERT_EQ(connections, flood.connections) << flood.name;
    queries += flood.connections;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;

    for (size_t i = 0; i < loops.size(); ++i) {
      if (loops[i] == endpoint_->getDispatchThread()) continue;
      EXPECT_LE(tasks[i]->count(), kTasksOfAConnection * built[loops[i]])
          << flood.name << ", " << loops[i]->thread_name() << " held " << built[loops[i]];
    }
  }
}

// Two more floods from a stranger's address while the listening socket's thread is held: junk under
// the live connection's own id between forged first packets, and short datagrams that are no first
// packets at all. Only datagrams of ids that no connection has bound take the strangers' share, and
// only first packets ask the relay; the connection keeps its frames, its place and its address.
TEST_F(EndpointBesideStrangers,
       AConnectionKeepsItsFramesAndItsAddressThroughJunkUnderItsIdAndShortDatagrams) {
  HostQueryBudget& budget = Budget();
  const uint64_t live = live_->device.connection_id();
  TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(live); });
  const net::IPEndPoint device_address = server->remtoe_addr();

  uint32_t forged = 0x10000;
  const std::string junk = test::ForgedFirstPacket(live, 900, std::string(200, 'j'));
  const struct {
    const char* flood;
    bool junk_between;  // Under the live id, after each stranger's datagram.
    bool first_packets;
  } kFloods[] = {
      {"junk under the live id between forged first packets", true, true},
      {"short datagrams that are no first packets", false, false},
  };
  const test::UdpPeer stranger;
  for (const auto& c : kFloods) {
    size_t queries = relay_.Count(test::relay_type::kQuery);
    const uint64_t refused_before = StrangerShare::refused();
    relay_.Hold(test::relay_type::kQuery);
    test::LoopStall listening(endpoint_->getDispatchThread());
    for (int i = 0; i < kFlood; ++i) {
      const uint64_t id = IdOf(forged++);
      // The version flag clear, and eleven bytes: the least that the receive loop reads.
      stranger.Send(address_, c.first_packets ? test::ForgedFirstPacket(id, 1)
                                              : std::string(1, '\x0C') + test::LittleEndian(id, 8) +
                                                    std::string(2, 'j'));
      if (c.junk_between) stranger.Send(address_, junk);
      if (i % kShare != 0) continue;
      ASSERT_TRUE(FrameReachesTheRelay("live")) << c.flood << " " << i;
    }
    ASSERT_TRUE(test::WaitUntil([&] {
      return StrangerShare::held() + (StrangerShare::refused() - refused_before) == size_t{kFlood};
    })) << c.flood;
    EXPECT_EQ(StrangerShare::held(), size_t{kShare}) << c.flood;

    listening.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return StrangerShare::held() == 0; })) << c.flood;
    const size_t asked = c.first_packets ? kFlightLimit : 0;
    EXPECT_EQ(budget.in_flight(), asked) << c.flood;
    queries += asked;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->GetQuicServer(live); }), server) << c.flood;
    EXPECT_EQ(server->remtoe_addr(), device_address) << c.flood;
  }
  EXPECT_TRUE(FrameReachesTheRelay("after"));
  EXPECT_TRUE(live_->device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

}  // namespace
