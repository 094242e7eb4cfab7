// How long a connection waits for the relay's answer, and how long the endpoint keeps an answer:
// both by the clock of the host queries' budget, which the tests move by hand.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

using Clock = HostQueryBudget::Clock;
constexpr auto kJustBefore = kHostQueryPatience - std::chrono::milliseconds(1);

// A clock that stands still until the test moves it. Any thread may read it.
class TestClock {
 public:
  explicit TestClock(HostQueryBudget& budget) : budget_(budget) {
    budget_.SetClock([this] { return now_.load(); });
  }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  ~TestClock() { budget_.SetClock(Clock::now); }

  void Advance(Clock::duration by) { now_ = now_.load() + by; }

 private:
  HostQueryBudget& budget_;
  std::atomic<Clock::time_point> now_{Clock::now()};
};

// The budget stops counting a query the moment that its patience has run out, and its connection
// gives up waiting at that moment too: neither before, while the budget still counts the query, nor
// after, while the place that the budget has given back goes to another. Also when the
// connection's thread took so long to start that the query ran out of patience before it was
// asked, when the relay then hears nothing of it, and at a hop restart.
TEST_F(Endpoint, AConnectionGivesUpOnTheRelayWhenTheBudgetStopsCountingItsQuery) {
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  TestClock clock(budget);
  relay_.Drop(test::relay_type::kQuery);
  // Whether the connection has given up, once what the budget told it has reached it.
  const auto gave_up = [&](uint64_t id) {
    OnDispatchLoop([] {});
    return OnServerLoop(id, [](TeskQuicServer* server) { return server->closed(); }).value_or(true);
  };
  // The query of connection `id`, the only one in flight, has just been asked.
  const auto expect_given_up_at_the_deadline = [&](uint64_t id) {
    clock.Advance(kJustBefore);
    EXPECT_EQ(budget.in_flight(), 1u);
    EXPECT_FALSE(gave_up(id));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_TRUE(gave_up(id));
  };

  {
    SCOPED_TRACE("while the relay keeps its answer");
    const uint64_t id = IdOf(kHost);
    Offer(FirstPacket(id));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
    expect_given_up_at_the_deadline(id);
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(id) == 0; }));
  }
  {
    SCOPED_TRACE("before it has asked");
    relay_.Release(test::relay_type::kQuery);
    constexpr uint32_t kLate = kHost + 1;
    const uint64_t id = IdOf(kLate);
    auto stalls = StallConnectionThreads();
    Offer(FirstPacket(id));
    clock.Advance(kHostQueryPatience);
    EXPECT_EQ(budget.in_flight(), 0u);
    stalls.clear();
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(id) == 0 || HasSession(id); }));
    EXPECT_EQ(DescriptorOf(id), 0);
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kLate), 0u);
  }
  {
    SCOPED_TRACE("at a hop restart");
    constexpr uint32_t kRestarting = kHost + 2;
    test::DeviceLoop loop;
    test::TestDevice device(loop, address_.port(), {.host = kRestarting});
    device.Connect();
    ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); }));
    const uint64_t id = device.connection_id();
    relay_.Drop(test::relay_type::kQuery);
    device.Connect();
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kRestarting, 2));
    expect_given_up_at_the_deadline(id);
  }
}

// The answer kept for a host ages by the same clock.
TEST_F(Endpoint, AKeptAnswerAgesByTheClockThatTimesTheHostQueries) {
  constexpr auto kHold = std::chrono::milliseconds(3'000);
  Start(FRONT_GATEWAY_MODE);
  TestClock clock(Budget());
  param_host_answer_hold_ms.set(static_cast<int>(kHold.count()));
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().Kept(kHost) != nullptr; });
  };
  // A stranger's holder fails at the answer, which is kept.
  Offer(test::ForgedFirstPacket(IdOf(kHost, 1), 1));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 1)) == 0; }));
  EXPECT_TRUE(kept());
  clock.Advance(kHold - std::chrono::milliseconds(1));
  EXPECT_TRUE(kept());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(kept());
}

// The answers that a flood's connections leave, with their hosts' keys, go when their hold ends,
// though no first packet comes after them and nothing counts them (the front gateway's status line
// does every 10,000 ticks, the back gateway has none): on the clock that the tests move by hand, as
// soon as something calls the budget, and on the real one by the endpoint's own alarm.
class KeptAnswersOf : public Endpoint, public testing::WithParamInterface<TESK_SOCKET_WORK_MODE> {};

TEST_P(KeptAnswersOf, AGatewayGoWhenTheirHoldEndsThoughNothingComesAfterThem) {
  constexpr uint32_t kFlood = 64;
  param_host_query_flight_limit.set(1 << 20);
  param_host_query_rate.set(1 << 20);
  Start(GetParam());
  HostQueryBudget& budget = Budget();
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); });
  };
  // Each forged holder fails at its answer, which stays kept for its host.
  uint32_t forged = 0x10000;
  const auto flood = [&](std::chrono::steady_clock::duration hold) {
    param_host_answer_hold_ms.set(
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(hold).count()));
    const size_t queries = relay_.Count(test::relay_type::kQuery);
    for (uint32_t n = 1; n <= kFlood; ++n) {
      OfferFrom(test::ForgedFirstPacket(IdOf(++forged, 1), 400'001), n);
    }
    ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, queries + kFlood));
    ASSERT_TRUE(test::WaitUntil([&] {
      return budget.in_flight() == 0 &&
             OnDispatchLoop([&] { return endpoint_->connection_count(); }) == 0;
    }));
  };
  {
    SCOPED_TRACE("on the clock that the tests move");
    TestClock clock(budget);
    // Longer than a failing wait, so that only the budget's clock can end it here.
    constexpr auto kHold = std::chrono::minutes(10);
    flood(kHold);
    if (HasFatalFailure()) return;
    ASSERT_EQ(kept(), kFlood);
    clock.Advance(kHold - std::chrono::milliseconds(1));
    // As the endpoint's alarm does when it rings, and whoever else calls the budget.
    budget.in_flight();
    OnDispatchLoop([] {});
    EXPECT_EQ(kept(), kFlood);
    clock.Advance(std::chrono::milliseconds(1));
    budget.in_flight();
    EXPECT_TRUE(test::WaitUntil([&] { return kept() == 0; })) << kept();
  }
  {
    SCOPED_TRACE("on the real clock");
    flood(std::chrono::milliseconds(50));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(test::WaitUntil([&] { return kept() == 0; })) << kept();
  }
}

INSTANTIATE_TEST_SUITE_P(Gateways, KeptAnswersOf,
                         testing::Values(FRONT_GATEWAY_MODE, BACK_GATEWAY_MODE),
                         [](const testing::TestParamInfo<TESK_SOCKET_WORK_MODE>& mode) {
                           return mode.param == FRONT_GATEWAY_MODE ? "Front" : "Back";
                         });

// A place that a query's patience frees goes to the address that waits for it at once, without
// waiting for another first packet: the device here sends one hello only, and nothing comes after.
TEST_F(Endpoint, APlaceThatAQuerysPatienceFreesGoesToTheAddressThatWaits) {
  constexpr size_t kFlightLimit = 2;
  param_host_query_flight_limit.set(static_cast<int>(kFlightLimit));
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  TestClock clock(budget);
  relay_.Drop(test::relay_type::kQuery);
  for (uint32_t a = 1; a <= kFlightLimit; ++a) {
    OfferFrom(test::ForgedFirstPacket(IdOf(0x10000 + a), 1), a);
  }
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kFlightLimit));
  Offer(FirstPacket(IdOf(kHost)));
  ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);

  clock.Advance(kHostQueryPatience);
  // As the strangers' connections do when their alarms ring.
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 0u);
}

}  // namespace
