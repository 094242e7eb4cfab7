// The client against the real gateway.

#include <gmock/gmock.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <thread>

#include "client_rig.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "net/quic/connection/quic_connection.h"
#include "support/descriptors.h"
#include "support/gateway/gateway_test.h"
#include "support/io/loopback.h"

namespace test {
namespace {

using testing::ElementsAre;

// Forwards like a NAT, with a port of its own for each source, and records what the client sends.
class Tap {
 public:
  explicit Tap(const net::IPEndPoint& gateway) : gateway_(gateway) {}

  const net::IPEndPoint& address() const { return front_.address(); }
  std::vector<UdpPeer::Received> Sent(size_t at_least = 0) const { return sent_.Await(at_least); }
  void set_lossy(bool lossy) { lossy_ = lossy; }

 private:
  void Run(std::stop_token stop) {
    UdpPeer* back = nullptr;
    net::IPEndPoint client;
    while (!stop.stop_requested()) {
      pollfd ready[] = {{front_.fd(), POLLIN, 0}, {back ? back->fd() : -1, POLLIN, 0}};
      poll(ready, 2, /*timeout=*/10);
      if (ready[1].revents) front_.Send(client, back->Receive()->bytes);
      if (!ready[0].revents) continue;
      const UdpPeer::Received datagram = *front_.Receive();
      client = datagram.source;
      back = &backs_[client.port()];
      sent_.Add(datagram);
      if (!lossy_) back->Send(gateway_, datagram.bytes);
    }
  }

  const net::IPEndPoint gateway_;
  const UdpPeer front_;
  std::map<uint16_t, UdpPeer> backs_;
  Collector<UdpPeer::Received> sent_;
  std::atomic<bool> lossy_{false};
  std::jthread thread_{[this](std::stop_token stop) { Run(stop); }};
};

class ClientGateway : public GatewayTest {
 protected:
  static constexpr uint32_t kOtherHost = 0x777;

  void SetUp() override { ASSERT_TRUE(StartGateway()); }

  net::IPEndPoint GatewayAddress() const { return Loopback(gateway_.port()); }

  void ComeUp(const net::IPEndPoint& server) {
    rig_.Create(server);
    rig_.Connect();
    ASSERT_THAT(rig_.TakeReports(1), ElementsAre(kUp));
    ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kHost));
  }

  static std::string Record(size_t index) {
    return std::to_string(index) + std::string(900, static_cast<char>('a' + index % 26));
  }

  // Queues numbered records, which the gateway passes to the relay.
  void SendRecords(size_t count) {
    rig_.OnClient([&](TeskQuicClient& client) {
      for (const size_t end = records_ + count; records_ < end; ++records_) {
        const std::string record = Record(records_);
        client.GetLumoSocketNode()->getCtrlIndicationReqSocket()->SendCtrlToPeer(
            kHost, kOtherHost, TESK_CONTROL_IND_USER_AUTH_L2_REQ, record.data(), record.size());
      }
    });
  }

  void ExpectAllRecordsAtRelay() {
    ASSERT_TRUE(Await([&] { return relay_.Count(relay_type::kControl) >= records_; }));
    const std::vector<RelayMessage> arrived = relay_.Received(relay_type::kControl);
    ASSERT_EQ(arrived.size(), records_);
    for (size_t i = 0; i < records_; ++i) ASSERT_EQ(arrived[i].payload(), Record(i));
  }

  ClientRig rig_{UE_CLIENT_MODE};
  size_t records_ = 0;
};

TEST_F(ClientGateway, ConnectsCarriesDataAndCloses) {
  const Tap tap(GatewayAddress());
  ASSERT_NO_FATAL_FAILURE(ComeUp(tap.address()));

  const std::string first = tap.Sent()[0].bytes;
  EXPECT_EQ(PacketNumber(first), 400'001u);
  ScriptedServer reader;
  reader.Receive(first);
  TeskConnectionOption& hello = reader.options();
  for (const int tag : {7, 8, 17, 32}) EXPECT_TRUE(hello.IsSetting(TESK_TAG_TYPE(tag))) << tag;
  for (const int tag : {9, 10}) EXPECT_FALSE(hello.IsSetting(TESK_TAG_TYPE(tag))) << tag;
  EXPECT_EQ(hello.WireText(TESK_TAG_RESERVE_BITS), "192");
  EXPECT_EQ(hello.WireText(TESK_TAG_FEATURE_COUNT), "1");
  EXPECT_EQ(hello.WireText(TESK_TAG_FEATURE_WORD), "327742");

  EXPECT_EQ(rig_.KeyState(), KE_STATE_INIT) << "the gateway's proof was refused";
  rig_.OnClient([](TeskQuicClient& client) {
    for (const int id : {2, 3, 5, 7, 9, 10}) {
      EXPECT_NE(client.GetLumoSocketNode()->GetStreamByStreamId(id), nullptr) << id;
    }
    EXPECT_TRUE(client.ServerSupportFeature(FeatureInBasicGroup{1}));
  });
  SendRecords(3);
  ExpectAllRecordsAtRelay();
  EXPECT_EQ(tap.Sent().back().bytes[0] & 0xC0, 0xC0);

  rig_.endpoint().SendL1ConnectionClose(kId);
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("closed 0"));
  EXPECT_TRUE(AwaitAtRelay(relay_type::kUnregister, kHost));
  EXPECT_TRUE(rig_.Exists());
}

TEST_F(ClientGateway, RejectionForBalanceFailsClosesAndRemoves) {
  relay_.SetHost(kHost, {.state = 3});
  rig_.Create(GatewayAddress());
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(2), ElementsAre("failed 10015", "closed 10015"));
  EXPECT_TRUE(WaitUntil([&] { return !rig_.Exists(); }));
}

TEST_F(ClientGateway, ProhibitedHostIsOnlyClosed) {
  relay_.SetHost(kHost, {.state = 2});
  rig_.Create(GatewayAddress());
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("closed 10008"));
  EXPECT_TRUE(WaitUntil([&] { return !rig_.Exists(); }));
}

TEST_F(ClientGateway, ReconnectsAtTheNextHopFromANewPort) {
  const Tap tap(GatewayAddress());
  ASSERT_NO_FATAL_FAILURE(ComeUp(tap.address()));
  const auto magic = [&] {
    return rig_.OnClient([](TeskQuicClient& client) { return client.GetCurrentCHLOMagic(); });
  };
  const uint64_t old_magic = magic();
  const net::IPEndPoint old_address = rig_.SelfAddress();
  const base::MessageLoop* const old_loop = rig_.loop();
  rig_.endpoint().SendL1ConnectionClose(kId);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kUnregister, kHost));

  const size_t earlier = tap.Sent().size();
  ASSERT_TRUE(rig_.endpoint().resetClient(kId, Loopback(), tap.address()));
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(3), ElementsAre("closed 0", kDown, kUp));
  const UdpPeer::Received hello = tap.Sent().at(earlier);
  EXPECT_EQ(PacketNumber(hello.bytes), 600'001u);
  EXPECT_EQ(hello.source, rig_.SelfAddress());
  EXPECT_NE(hello.source, old_address);
  EXPECT_EQ(rig_.loop(), old_loop);
  EXPECT_NE(magic(), old_magic);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kHost, 2));
  SendRecords(3);
  ExpectAllRecordsAtRelay();
}

TEST_F(ClientGateway, AHundredReconnectsLeakNoDescriptor) {
  const DescriptorSnapshot before;
  ASSERT_NO_FATAL_FAILURE(ComeUp(GatewayAddress()));
  for (size_t cycle = 1; cycle <= 100; ++cycle) {
    rig_.endpoint().SendL1ConnectionClose(kId);
    ASSERT_TRUE(AwaitAtRelay(relay_type::kUnregister, kHost, cycle));
    ASSERT_TRUE(rig_.endpoint().resetClient(kId, Loopback(), GatewayAddress()));
    rig_.Connect();
    ASSERT_THAT(rig_.TakeReports(3), ElementsAre("closed 0", kDown, kUp)) << cycle;
    ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kHost, cycle + 1));
  }
  rig_.endpoint().SendDeleteClientRequest(kId, kQcEngineClose);
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("closed 10014"));
  EXPECT_TRUE(WaitUntil([&] { return !rig_.Exists() && before.OpenedSince("socket:").empty(); }))
      << testing::PrintToString(before.OpenedSince("socket:")) << " still open";
}

TEST_F(ClientGateway, NewSocketInMidTransferLosesNothing) {
  Tap tap(GatewayAddress());
  ASSERT_NO_FATAL_FAILURE(ComeUp(tap.address()));
  const net::IPEndPoint old_address = rig_.SelfAddress();
  SendRecords(200);
  // The transfer cannot end before the reset, and some of it is in flight then.
  tap.set_lossy(true);
  SendRecords(200);
  ASSERT_TRUE(rig_.endpoint().ResetClientUdp(kId, 0, Loopback(), tap.address()));
  tap.set_lossy(false);

  ExpectAllRecordsAtRelay();
  EXPECT_NE(rig_.SelfAddress(), old_address);
  EXPECT_EQ(tap.Sent().back().source, rig_.SelfAddress());
  EXPECT_LT(PacketNumber(tap.Sent().back().bytes), 600'000u);
  EXPECT_EQ(relay_.Count(relay_type::kQuery), 1u);
  // The probe's time-out may strike on a slow machine; it is only a report.
  EXPECT_THAT(rig_.TakeReports(), testing::Each("time-out"));
}

TEST_F(ClientGateway, RotatesStoredKeysUnderTrafficAndReconnectsWithThem) {
  const DeviceKeys keys = KeysOfHost(kHost);
  AddKnownDevice({.host = kHost, .suite = LUMO_ECDH_PSK_WITH_SM4_SM3, .keys = keys});
  ASSERT_TRUE(rig_.store().SeedConnection(kId, {keys.master, keys.transport, keys.auth, "3"}));
  ASSERT_NO_FATAL_FAILURE(ComeUp(GatewayAddress()));

  SendRecords(100);
  rig_.OnClient([](TeskQuicClient& client) {
    client.OnConnectionTimeoutEvt(net::QUIC_CONNECTION_OVERALL_TIMED_OUT);
  });
  ASSERT_TRUE(Await([&] {
    if (records_ < 1000) SendRecords(1);
    return relay_.Count(relay_type::kSetKey) == 1;
  }));
  SendRecords(100);
  ExpectAllRecordsAtRelay();
  EXPECT_NE(relay_.Host(kHost).transport_key, keys.transport);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre());

  // The gateway still holds the old session, and takes the hop as a new start.
  ASSERT_TRUE(rig_.endpoint().ResetProtocol(kId, 0, {}, GatewayAddress()));
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(2), ElementsAre(kDown, kUp));
  EXPECT_EQ(rig_.KeyState(), KE_STATE_INIT);
}

// A full disk: the device's store takes no hop, so its hello waits, and leaves once the store
// takes one. Started again, the device begins above every number it has used under its key, and
// the gateway lets it in at its first hello.
TEST_F(ClientGateway, AStoreThatFailsAndRecoversUsesNoNumberTwiceAndLetsARestartInAtOnce) {
  const Tap tap(GatewayAddress());
  rig_.FailSaves(true);
  rig_.Create(tap.address());
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("store error"));
  // It keeps trying the store, while nothing leaves.
  ASSERT_TRUE(WaitUntil([&] { return rig_.FailedSaves() >= 3; }));
  EXPECT_TRUE(tap.Sent().empty());

  rig_.FailSaves(false);
  ASSERT_THAT(rig_.TakeReports(1), ElementsAre(kUp));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kHost));
  SendRecords(3);
  ExpectAllRecordsAtRelay();
  const uint64_t kept = rig_.StoredHops().next_send_hop;
  uint64_t used = 0;
  for (const UdpPeer::Received& datagram : tap.Sent()) {
    used = std::max(used, PacketNumber(datagram.bytes));
  }
  EXPECT_LE(used, kept);

  rig_.endpoint().SendDeleteClientRequest(kId, kQcEngineClose);
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("closed 10014"));
  ASSERT_TRUE(WaitUntil([&] { return !rig_.Exists(); }));
  const size_t earlier = tap.Sent().size();
  rig_.Create(tap.address());
  rig_.Connect();
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre(kUp));
  const std::vector<UdpPeer::Received> sent = tap.Sent(earlier + 1);
  EXPECT_EQ(PacketNumber(sent.at(earlier).bytes), kept + 1);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kHost, 2));
  EXPECT_EQ(relay_.Count(relay_type::kQuery), 2u);
}

}  // namespace
}  // namespace test
