// What the endpoint reports and tells the relay of its connections.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// A first packet alone makes a connection active, while the total takes in only the host that got
// through Connect, so one full connection and two bare first packets read active=3 total=1.
TEST_F(Endpoint, ReportsItsUsersAndARoundTripTimeForEachConnection) {
  Start(FRONT_GATEWAY_MODE);
  const test::LogCapture log;
  // The flush waits for the dispatch thread, so the lines of both reports are in the log before
  // they are counted.
  const auto report = [&] {
    endpoint_->DoReport(kTotalOnlineUser);
    endpoint_->DoReport(kRttStatistic);
    test::Flush(endpoint_->getDispatchThread());
  };
  report();
  EXPECT_EQ(log.Count("User count statistic: active=0 total=0"), 1);
  EXPECT_EQ(log.Count("RTT statistic"), 0);

  Connect(kHost);
  Offer(FirstPacket(IdOf(1)));
  Offer(FirstPacket(IdOf(2)));
  report();
  EXPECT_EQ(log.Count("User count statistic: active=3 total=1"), 1);
  // The log keeps its lines from the first report, which wrote none of these, so three means one
  // for each connection.
  EXPECT_EQ(log.Count("RTT statistic"), 3);
  // The space after the id keeps a longer one, such as 0x1050, from matching.
  EXPECT_EQ(log.Count("RTT statistic: host_id: 0x105 "), 1);
}

TEST_F(Endpoint, CountsTheHellosOfEveryThreadWithoutALockAndReportsTheTotals) {
  constexpr uint32_t kDevices = 12;
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/4);
  test::DeviceLoop loop;
  // A list leaves its elements where they are as it grows, so no device moves once it has begun
  // connecting.
  std::list<test::TestDevice> devices;
  for (uint32_t host = 0x201; host < 0x201 + kDevices; ++host) {
    devices.emplace_back(loop, address_.port(), test::DeviceOptions{.host = host});
    devices.back().Connect();
  }
  ASSERT_TRUE(loop.RunUntil([&] {
    return std::ranges::all_of(devices, [](const test::TestDevice& d) { return d.connected(); });
  }));
  const std::set<base::MessageLoop*> threads = OnDispatchLoop([&] {
    std::set<base::MessageLoop*> loops;
    for (const auto& d : devices)
      loops.insert(endpoint_->GetMessageLoopByConnectionId(d.connection_id()));
    return loops;
  });
  // With a single loop the totals below would say nothing about adding up counts from several
  // threads.
  EXPECT_GT(threads.size(), 1u);

  endpoint_->DoReport(kServerEndpointCounterStatistic);
  test::Flush(endpoint_->getDispatchThread());
  const auto counter = [](CounterIndex index) {
    uint64_t value = 0;
    get_counter(index, &value, sizeof(value));
    return value;
  };
  EXPECT_EQ(counter(ConnectCHLONum), kDevices);
  EXPECT_EQ(counter(ConnectSHLONum), kDevices);
  EXPECT_EQ(counter(InvalidHostIdDataPacketNum), 0u);
  EXPECT_EQ(counter(FgwConnectionTimeoutNum), 0u);
}

// Starting from a next hop of 400,000, packet 300,000 reports nothing and 300,001 reports 600,000.
// After that 300,002 and 500,000 are quiet, and 900,001 goes straight to 1,200,000 in one report.
TEST_F(Endpoint, AGatewaysWriterReportsItsSendHopToTheRelay) {
  Start(FRONT_GATEWAY_MODE);
  Connect(kHost);
  OnDispatchLoop([&] {
    // Declared before the connection that is given its address, so it is destroyed after it.
    test::SimulatedLink helper;
    const net::TeskPacketWriterFactory factory(system_->L1QuicEngine(), address_, peer_.address());
    net::QuicConnection connection(IdOf(kHost), peer_.address(), &helper, factory, true,
                                   net::IS_SERVER, false, net::QuicSupportedVersions());
    net::TeskQuicPacketWriter* const writer = net::TeskQuicPacketWriter::Of(&connection);
    EXPECT_EQ(writer->GetMaxPacketSize(peer_.address()), 1352u);
    writer->SetTagHostId(kHost);
    writer->SetNextSendHop(400'000);
    // A hop moved one packet early would be reported again at 500,000.
    for (const uint64_t number : {300'000, 300'001, 300'002, 500'000, 900'001}) {
      writer->HandlePacketSendHopUpdate(number);
    }
  });
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kSendHop, kHost, 2));
  std::vector<uint64_t> hops;
  for (const test::RelayMessage& report : relay_.Received(test::relay_type::kSendHop)) {
    hops.push_back(report.hop());
  }
  EXPECT_THAT(hops, testing::ElementsAre(600'000u, 1'200'000u));
}

}  // namespace
