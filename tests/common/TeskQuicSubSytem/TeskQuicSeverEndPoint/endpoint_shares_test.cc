// Each address's share of the table and of the host queries.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// However many first packets one address sends, it holds its share of the table and no more: it
// closes nobody else's connection, and the relay hears of no more of them than that.
TEST_F(Endpoint, OneAddressHoldsItsShareOfTheTableAndClosesNobodyElses) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kShare = AdmissionBook::kAddressShare;
  constexpr uint32_t kFlood = 10 * kCap;
  // The bounds on host queries would hold the flood back before this bound. While the threads of
  // the connections stall, their queries must not run out of patience, however slowly the test
  // runs.
  StartWithQueriesInFlight(1 << 20);
  relay_.Hold(test::relay_type::kQuery);
  auto stalls = StallConnectionThreads();
  OfferFrom(FirstPacket(IdOf(kFlood + 1)), 1);
  // A table's worth a task, so that each task ends within the patience of a slow build.
  for (uint32_t first = 1; first <= kFlood; first += kCap) {
    OnDispatchLoop([&] {
      for (uint32_t host = first; host < first + kCap; ++host) {
        Offer(test::ForgedFirstPacket(IdOf(host), 1));
      }
    });
  }
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->unestablished_count(), kShare + 1);
    EXPECT_EQ(endpoint_->admissions().held_by(peer_.address().address()), kShare);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
  });
  // The other addresses are neighbours': the flood leaves them alone.
  OnDispatchLoop([&] { OfferFrom(FirstPacket(IdOf(kFlood + 2)), 2); });
  stalls.clear();
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kFlood + 2));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kShare + 2);
  EXPECT_NE(DescriptorOf(IdOf(kFlood + 2)), 0);
  EXPECT_NE(DescriptorOf(IdOf(kFlood + 1)), 0);
}

// One address's share of the table is as large as all the host queries that may be in flight, so
// the queries have shares of their own: while the relay keeps a flood's answers from one address,
// which takes half of those that may be in flight, a device from another is asked about at once,
// and gets in when the relay answers.
TEST_F(Endpoint, OneAddressLeavesTheHostQueriesOfOthersWhileTheRelayKeepsItsAnswers) {
  const size_t alone = static_cast<size_t>(param_host_query_flight_limit.get()) / 2;
  const size_t flood = 10 * AdmissionBook::kAddressShare;
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  // However slowly the test runs, the flood's queries must not run out of patience before the
  // device's is counted beside them.
  const HostQueryBudget::Clock::time_point frozen = HostQueryBudget::Clock::now();
  budget.SetClock([frozen] { return frozen; });
  relay_.Hold(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 0x10000; host < 0x10000 + flood; ++host) {
      OfferFrom(test::ForgedFirstPacket(IdOf(host), 1), 1);
    }
  });
  EXPECT_EQ(budget.in_flight(), alone);
  // Of the rest, the address's newest waits for its turn.
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);

  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost});
  device.Connect();
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  EXPECT_EQ(budget.in_flight(), alone + 1);
  relay_.Release(test::relay_type::kQuery);
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  // And the flood's newest has had its turn.
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, alone + 2));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), alone + 2);
  budget.SetClock(HostQueryBudget::Clock::now);
}

// Addresses one short of the table's worth flood it, each past its share by ten tables' worth in
// all: they hold their shares and no more, close nothing, and ask the relay nothing more, and a
// device from another address gets its connection beside them.
TEST_F(Endpoint, ManyAddressesAtTheirShareCloseNobodyAndLeaveRoomForAnother) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kShare = AdmissionBook::kAddressShare;
  constexpr uint32_t kAddresses = kCap / kShare - 1;
  constexpr uint32_t kDevice = 0x7fff'0000;
  // The bounds on host queries would hold the flood back before this bound. While the threads of
  // the connections stall, their queries must not run out of patience, however slowly the test
  // runs.
  StartWithQueriesInFlight(1 << 20);
  relay_.Hold(test::relay_type::kQuery);
  auto stalls = StallConnectionThreads();
  // The addresses in turn, a table's worth a task, so that each task ends within the patience of a
  // slow build.
  uint32_t host = 1;
  for (int round = 0; round < 10; ++round) {
    OnDispatchLoop([&] {
      for (uint32_t i = 0; i < kCap; ++i, ++host) {
        OfferFrom(test::ForgedFirstPacket(IdOf(host), 1), 1 + host % kAddresses);
      }
    });
  }
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->unestablished_count(), kAddresses * kShare);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    OfferFrom(FirstPacket(IdOf(kDevice)), kAddresses + 1);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    EXPECT_NE(endpoint_->GetQuicServer(IdOf(kDevice)), nullptr);
  });
  stalls.clear();
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kAddresses * kShare + 1));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kDevice), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kAddresses * kShare + 1);
  relay_.Release(test::relay_type::kQuery);
}

}  // namespace
