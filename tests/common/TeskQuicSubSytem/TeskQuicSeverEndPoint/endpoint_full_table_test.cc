// A full table of connections that wait for the relay, and which of them it closes.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::GivenDraws;

// Which connection a full table closes is drawn from all that wait for the relay, newest and oldest
// alike. The draws here are given; the endpoint's own come from the system's random source.
TEST_F(Endpoint, AFullTableClosesAConnectionDrawnAtRandomFromThoseThatWaitForTheRelay) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  GivenDraws draws;
  // No connection can be removed while their threads stall. Hosts fill the table in order, each
  // from an address of its own; one that leaves takes the place of the last in the draw.
  auto stalls = StallConnectionThreads();
  FillTable();
  OnDispatchLoop([&] {
    endpoint_->admissions().SetRandom(&draws);
    EXPECT_EQ(endpoint_->unestablished_count(), kCap);
    // The first leaves the table with its hello, and host kCap takes its place in the draw; the
    // next fills the room that it left.
    endpoint_->HandleOnEvtConnected(1, IdOf(1));
    OfferFrom(FirstPacket(IdOf(kCap + 1)), kCap + 1);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    const struct {
      uint64_t draw;
      uint32_t closed;
    } kCases[] = {
        {0, kCap},              // In the first place.
        {41, 42},               // Host kCap + 2, the newest, takes its place.
        {kCap + 41, kCap + 2},  // A draw beyond the count wraps.
        {kCap - 1, kCap + 4},   // The last place holds the newest.
    };
    uint32_t next = kCap + 2;
    size_t evicted = 0;
    for (const auto& c : kCases) {
      draws.values.push_back(c.draw);
      OfferFrom(FirstPacket(IdOf(next)), next);
      ++next;
      EXPECT_EQ(endpoint_->unestablished_count(), kCap) << c.draw;
      EXPECT_EQ(endpoint_->evicted_count(), ++evicted) << c.draw;
      EXPECT_TRUE(endpoint_->IsEvicted(IdOf(c.closed))) << c.draw;
    }
    for (const uint32_t host : {1u, 2u, 41u, 43u, kCap - 1, kCap + 1, kCap + 3, kCap + 5}) {
      EXPECT_FALSE(endpoint_->IsEvicted(IdOf(host))) << host;
      EXPECT_NE(endpoint_->GetQuicServer(IdOf(host)), nullptr) << host;
    }
    endpoint_->admissions().SetRandom(nullptr);
  });
  stalls.clear();
  for (const uint32_t host : {kCap, 42u, kCap + 2, kCap + 4}) {
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host)) == 0; })) << host;
  }
}

// A connection that opens with a kept answer does not wait for the relay, however long its own
// thread takes to start it, so a full table does not close it.
TEST_F(Endpoint, AFullTableNeverClosesAConnectionThatOpensWithAKeptAnswer) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kDevice = 2 * kCap;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  Start(FRONT_GATEWAY_MODE);
  // A stranger's holder fails at the answer, which is kept.
  Offer(test::ForgedFirstPacket(IdOf(kDevice, 1), 1));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kDevice));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kDevice, 1)) == 0; }));
  relay_.Drop(test::relay_type::kQuery);
  GivenDraws draws;  // Each draw is 0, the first place.
  auto stalls = StallConnectionThreads();
  OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
  Offer(FirstPacket(IdOf(kDevice, 2), 1));
  FillTable();
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->evicted_count(), 1u);
    EXPECT_FALSE(endpoint_->IsEvicted(IdOf(kDevice, 2)));
    endpoint_->admissions().SetRandom(nullptr);
  });
  stalls.clear();
  EXPECT_NE(Admitted(IdOf(kDevice, 2)), nullptr);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kDevice), 1u);
}

// A full table can close a holder whose answer is already on its way to it. That answer still
// judges what waited beside the holder, and the device's first packet among it, under another id or
// under the holder's own, opens the host's next connection once the holder is gone, from the
// device's address and without another query; a stranger's recording of an earlier hop that came
// after it does not.
TEST_F(Endpoint, AFullTableThatClosesAHolderLeavesItsAnswerToJudgeWhatWaitedBesideIt) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  HostQueryBudget& budget = StartForFullTables();
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  const struct {
    const char* name;
    uint32_t hello_word;  // 7 is the holder's.
    uint64_t hello_number;
    // A stranger's recording of an attempt that never got in, from the hop before, after it.
    bool recording_after;
  } kCases[] = {
      {"under another id", 8, 400'001, false},
      {"under the holder's own id", 7, 400'001, false},
      {"under another id, a recording of the hop before after it", 8, 600'001, true},
  };
  uint32_t host = 2 * kCap;
  size_t admitted = 0;
  for (const auto& c : kCases) {
    ++host;
    const uint64_t hello_id = IdOf(host, c.hello_word);
    relay_.Hold(test::relay_type::kQuery);
    Offer(test::ForgedFirstPacket(IdOf(host, 7), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    TeskQuicServer* const holder =
        OnDispatchLoop([&] { return endpoint_->GetQuicServer(IdOf(host, 7)); });
    ASSERT_NE(holder, nullptr) << c.name;
    if (c.hello_word == 7) {
      test::RunOn(holder->GetMessageLoop(),
                  [&] { HandHelloToHolder(holder, device, hello_id, c.hello_number); });
    } else {
      std::string hello = FirstPacket(hello_id, c.hello_number);
      OnDispatchLoop([&] {
        endpoint_->processSocketDataIn(0, address_, device, hello.data(),
                                       static_cast<int>(hello.size()));
      });
    }
    if (c.recording_after) OfferFrom(FirstPacket(IdOf(host, 9), 400'001), 1);
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_newcomer_count(); }),
              c.recording_after ? 2u : 1u)
        << c.name;
    // The answer waits on the holder's loop, where the holder's close comes behind it.
    AnswerAndCloseToMakeRoom(IdOf(host, 7));
    if (HasFatalFailure()) return;
    TeskQuicServer* const taken = Admitted(hello_id);
    ASSERT_NE(taken, nullptr) << c.name;
    EXPECT_EQ(taken->remtoe_addr(), device) << c.name;
    if (c.hello_word != 7) {
      EXPECT_EQ(DescriptorOf(IdOf(host, 7)), 0) << c.name;
    }
    EXPECT_EQ(DescriptorOf(IdOf(host, 9)), 0) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
    // Its hello accepted, it holds no place in the table that the next case fills.
    endpoint_->OnEvtConnected(host, hello_id);
    // The table's strangers go, before the next case fills it again.
    EmptyTable(++admitted);
    if (HasFatalFailure()) return;
  }
  budget.SetClock(HostQueryBudget::Clock::now);
}

// What waits beside a holder that a full table closes is kept only for an answer that admits the
// host. When the holder goes without one, because the relay has not answered yet or refuses the
// host, all of it goes with the holder, nothing opens in its place, and nobody asks again.
TEST_F(Endpoint, AHolderClosedToMakeRoomTakesWhatWaitedBesideItAlongUnlessItsAnswerAdmits) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling, twice.
  param_host_query_flight_limit.set(4 * kCap);
  param_host_query_rate.set(4 * kCap);
  Start(FRONT_GATEWAY_MODE);
  const AdmissionBook& book = endpoint_->admissions();
  const struct {
    const char* name;
    bool answered;  // Refusing the host, while the holder's close comes behind the answer.
  } kCases[] = {{"at an answer that refuses the host", true}, {"before the relay's answer", false}};
  uint32_t device = 2 * kCap;
  for (const auto& c : kCases) {
    ++device;
    if (c.answered) relay_.SetHost(device, {.state = TeskQuicServer::kHostInvalid});
    relay_.Hold(test::relay_type::kQuery);
    Offer(test::ForgedFirstPacket(IdOf(device, 7), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, device)) << c.name;
    Offer(FirstPacket(IdOf(device, 8), 400'001));
    for (uint32_t i = 0; i < 2 * AdmissionBook::kMaxNewcomersOfHost; ++i) {
      Offer(FirstPacket(IdOf(device, 9 + i), 400'001));
    }
    EXPECT_EQ(book.waiting_newcomer_count(), AdmissionBook::kMaxNewcomersOfHost) << c.name;
    auto stalls = StallConnectionThreads();
    if (c.answered) {
      ReleaseTheAnswerToTheHolder();
      if (HasFatalFailure()) return;
    }
    relay_.Drop(test::relay_type::kQuery);
    GivenDraws draws;  // Each draw is 0, the first place: the holder's.
    OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
    FillTable();
    OnDispatchLoop([&] {
      EXPECT_TRUE(endpoint_->IsEvicted(IdOf(device, 7))) << c.name;
      endpoint_->admissions().SetRandom(nullptr);
    });
    stalls.clear();
    ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(device, 7)) == 0; })) << c.name;
    EXPECT_EQ(OnDispatchLoop([&] { return book.waiting_newcomer_count(); }), 0u) << c.name;
    EXPECT_EQ(OnDispatchLoop([&] { return book.kept_answer_count(); }), 0u) << c.name;
    for (uint32_t low = 8; low < 9 + 2 * AdmissionBook::kMaxNewcomersOfHost; ++low) {
      EXPECT_EQ(DescriptorOf(IdOf(device, low)), 0) << c.name << " " << low;
    }
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, device), 1u) << c.name;
    // The table's strangers go too, before the next case fills it again.
    relay_.Release(test::relay_type::kQuery);
    OnDispatchLoop([&] {
      for (uint32_t host = 1; host <= kCap; ++host) {
        endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/false);
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return endpoint_->connection_count(); }) == 0;
    })) << c.name;
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// A connection that has gone while it waited is no longer among those that a full table may close.
TEST_F(Endpoint, AFullTablePassesOverAConnectionThatWasRemovedWhileItWaited) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  constexpr uint32_t kGone = kCap + 2;
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  Offer(FirstPacket(IdOf(kGone)));
  endpoint_->SendRemoveClientByHostIDReq(kGone, kQcRemovedByRelay, /*need_wait=*/true);
  ASSERT_EQ(DescriptorOf(IdOf(kGone)), 0);
  auto stalls = StallConnectionThreads();
  FillTable();
  OnDispatchLoop([&] {
    OfferFrom(FirstPacket(IdOf(kCap + 1)), kCap + 1);
    EXPECT_EQ(endpoint_->unestablished_count(), kCap);
    EXPECT_EQ(endpoint_->evicted_count(), 1u);
    EXPECT_EQ(endpoint_->connection_count(), kCap + 1);
  });
  stalls.clear();
  EXPECT_NE(DescriptorOf(IdOf(kCap + 1)), 0);
}

}  // namespace
