// The client against servers that are silent or do what no gateway would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "client_rig.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "support/device/device_wire.h"
#include "support/hex.h"
#include "support/io/loopback.h"
#include "support/log_capture.h"

namespace test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

uint64_t PacketsReceived(const ClientRig& rig) {
  return rig.OnClient([](TeskQuicClient& client) {
    return client.sessions()->connection()->GetStats().packets_received;
  });
}

uint64_t PacketsSent(TeskQuicClient& client) {
  return client.sessions()->connection()->GetStats().packets_sent;
}

// The line in which the client names the time-outs that it sets for this idle time.
std::string TimeoutsFor(const ClientRig& rig, int idle_seconds,
                        std::optional<int64_t> key_life = {}) {
  logging::SetMinLogLevel(-1);
  const LogCapture log;
  rig.OnClient([&](TeskQuicClient& client) {
    if (key_life) client.GetKeyExchangeManager()->SetKeyRemainTime(*key_life);
    client.SetConnectionTimeout(idle_seconds);
  });
  logging::SetMinLogLevel(logging::kInfo);
  for (const std::string& line : log.messages()) {
    if (line.find("over_all_timer:") != std::string::npos) return line;
  }
  return {};
}

template <TESK_SOCKET_WORK_MODE kMode>
class LayerOneTest : public testing::Test {
 protected:
  // Returns the hello of that hop, passing over what earlier sessions have sent.
  std::string Hello(uint64_t hop, uint32_t host = kHost, uint32_t connection_type = 0) {
    if (!rig_.Exists()) rig_.Create(socket_.address());
    rig_.Connect(host, connection_type);
    while (const auto datagram = socket_.Receive()) {
      if (PacketNumber(datagram->bytes) == hop + 1) return datagram->bytes;
    }
    ADD_FAILURE() << "no hello at hop " << hop;
    return "?";
  }

  void ComeUp(uint32_t host = kHost) {
    server_.Receive(Hello(400'000, host));
    server_.Answer(rig_);
    ASSERT_THAT(rig_.TakeReports(), ElementsAre(kUp));
  }

  void ResetProtocol() {
    ASSERT_TRUE(rig_.endpoint().ResetProtocol(kId, 0, {}, socket_.address()));
  }

  const UdpPeer socket_;
  ScriptedServer server_;
  ClientRig rig_{kMode};
};

using Device = LayerOneTest<UE_CLIENT_MODE>;
using AppServer = LayerOneTest<APP_CLIENT_MODE>;

TEST_F(Device, IgnoresAnAnswerWithAnotherMagic) {
  server_.Receive(Hello(400'000, kHost, /*connection_type=*/3));
  const uint64_t magic = server_.options().GetUint64(TESK_TAG_CHLO_MAGIC);
  server_.options().Set(TESK_TAG_CHLO_MAGIC, magic + 1);
  server_.Answer(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre());

  // Only the first packets of a hop get through from here on.
  server_.options().Set(TESK_TAG_CHLO_MAGIC, magic);
  server_.session().connection()->reset_send_packet_number(400'000);
  server_.Answer(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre("up, type 3"));
}

TEST_F(Device, VerifiesAndSurvivesAnAnswerWithoutAnyOption) {
  server_.Receive(Hello(400'000));
  server_.options() = TeskConnectionOption();
  server_.Answer(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre(kUp));
  EXPECT_EQ(rig_.KeyState(), KE_STATE_WAIT_KEY_EX_RESP);

  server_.session().connection()->SendConnectionClose(net::QUIC_PEER_GOING_AWAY);
  server_.FlushTo(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre("closed 16"));

  // The reset drops the rotation that the failed check began.
  ASSERT_TRUE(rig_.endpoint().resetClient(kId, Loopback(), socket_.address()));
  EXPECT_EQ(rig_.KeyState(), KE_STATE_INIT);
}

TEST_F(Device, RejectionForItsKeysOnlyStartsARotation) {
  server_.Receive(Hello(400'000));
  server_.Answer(rig_, kQcAuthenticationFailed);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre());
  EXPECT_EQ(rig_.KeyState(), KE_STATE_WAIT_KEY_EX_RESP);
}

TEST_F(Device, ReserveBitsFollowTheSendHopEvenWhenTheStoreLosesIt) {
  const std::pair<uint64_t, const char*> kHops[] = {
      {400'000, "192"}, {600'000, "64"}, {800'000, "128"}};
  for (const auto& [hop, bits] : kHops) {
    ScriptedServer server(hop);
    server.Receive(Hello(hop));
    EXPECT_EQ(server.options().WireText(TESK_TAG_RESERVE_BITS), bits);
    rig_.LoseStore();
    EXPECT_EQ(rig_.StoredHops().next_send_hop, 0u);
    ResetProtocol();
  }
}

TEST_F(Device, FiltersDatagramsWhileItWaitsForTheAnswer) {
  const auto datagram = [](uint8_t flags, uint32_t number) {
    // With the 0x20 flag the number has four bytes.
    return static_cast<char>(flags) + LittleEndian(kId, 8) + LittleEndian(number) +
           std::string(30, 'x');
  };
  ASSERT_TRUE(rig_.store().SaveNextSendHopInfo(kId, 800'000));
  rig_.Create(socket_.address());
  rig_.Inject(datagram(0x2C, 1));
  EXPECT_EQ(PacketsReceived(rig_), 0u) << "there is no key yet to check it with";
  Hello(800'000);

  const struct {
    uint8_t flags;
    uint32_t number;
    bool passes;
  } kCases[] = {{0x2C, 200'001, true},  {0xAC, 200'030, true},  {0x6C, 200'001, false},
                {0xEC, 200'001, false}, {0x2E, 200'001, false}, {0x2C, 200'000, false},
                {0x2C, 200'031, false}, {0x2C, 31, false}};
  for (const auto& c : kCases) {
    const uint64_t before = PacketsReceived(rig_);
    const std::string left = rig_.Inject(datagram(c.flags, c.number));
    EXPECT_EQ(PacketsReceived(rig_) - before, c.passes) << int{c.flags} << " " << c.number;
    EXPECT_TRUE(!c.passes || left[0] == 0x2C);
  }

  const uint64_t before = PacketsReceived(rig_);
  const std::string whole = datagram(0x2C, 200'001);
  for (size_t length = 0; length < 13; ++length) rig_.Inject(whole.substr(0, length));
  EXPECT_EQ(PacketsReceived(rig_), before);
}

TEST_F(Device, KeepsTheStoredReceiveHopAheadOfTheTraffic) {
  ScriptedServer server(400'000, /*own_hop=*/0);
  server.Receive(Hello(400'000));
  server.Answer(rig_);
  EXPECT_EQ(rig_.StoredHops().next_recv_hop, 200'000u);

  const std::pair<uint64_t, uint64_t> kCases[] = {{100'000, 200'000}, {150'000, 400'000}};
  for (const auto& [number, hop] : kCases) {
    // In place of all the packets before it.
    rig_.OnClient([previous = number - 1](TeskQuicClient& client) {
      client.sessions()->connection()->reset_recv_packet_number(previous);
    });
    rig_.Inject(server.Ping(number));
    EXPECT_EQ(rig_.StoredHops().next_recv_hop, hop) << number;
  }
  EXPECT_THAT(rig_.TakeReports(), ElementsAre(kUp));
}

TEST_F(Device, OutlivesTheResetOfItsFixedStreams) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  for (const int id : {2, 3, 10}) {
    server_.session().connection()->SendRstStream(id, net::QUIC_STREAM_CANCELLED, 0);
  }
  server_.FlushTo(rig_);
  rig_.OnClient([](TeskQuicClient& client) {
    EXPECT_EQ(client.GetLumoSocketNode()->GetStreamByStreamId(10), nullptr);
  });
  EXPECT_THAT(rig_.TakeReports(), ElementsAre());
  ResetProtocol();
}

TEST_F(Device, WakingScreenProbesASilentServer) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  param_quic_handshake_timeout.set(10);
  rig_.OnClient([&](TeskQuicClient& client) {
    const uint64_t before = PacketsSent(client);
    rig_.endpoint().HandleScreenStateChanged(kId, kry::RadioManager::ScreenState::kActive);
    EXPECT_EQ(PacketsSent(client), before + 1);
  });
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("time-out"));
  EXPECT_EQ(param_quic_handshake_timeout.get(), 2);

  rig_.endpoint().HandleScreenStateChanged(kId, kry::RadioManager::ScreenState::kActive);
  rig_.endpoint().HandleScreenStateChanged(kId, kry::RadioManager::ScreenState::kIdle);
  EXPECT_EQ(param_quic_handshake_timeout.get(), 10);
}

TEST_F(Device, NewSocketAnnouncesItselfAtOnce) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  const uint64_t before = rig_.OnClient(PacketsSent);
  ASSERT_TRUE(rig_.endpoint().ResetClientUdp(kId, 0, Loopback(), socket_.address()));
  EXPECT_GE(rig_.OnClient(PacketsSent), before + 2);
  while (socket_.Receive().value().source != rig_.SelfAddress()) continue;
  EXPECT_THAT(rig_.TakeReports(1), ElementsAre("time-out"));
}

TEST_F(Device, RecoversFromFailedBinds) {
  const net::IPEndPoint foreign({192, 0, 2, 1}, 0);
  EXPECT_EQ(rig_.endpoint().createEndpoint(kId, foreign, socket_.address(), kDirectionDUL, 0), 0u);
  EXPECT_FALSE(rig_.Exists());
  EXPECT_EQ(rig_.endpoint().connect(kId, {}), 10001);
  EXPECT_FALSE(rig_.endpoint().resetClient(kId, Loopback(), socket_.address()));
  Hello(400'000);

  ASSERT_TRUE(rig_.endpoint().resetClient(kId, foreign, socket_.address()));
  EXPECT_EQ(rig_.SelfAddress().port(), 0);
  rig_.Connect();
  ASSERT_TRUE(rig_.endpoint().resetClient(kId, Loopback(), socket_.address()));
  Hello(600'000);
}

TEST_F(Device, ResetsThatRaceWithTheRemovalAlwaysReturn) {
  for (int round = 0; round < 30; ++round) {
    ASSERT_NO_FATAL_FAILURE(rig_.Create(socket_.address()));
    const std::weak_ptr<TeskQuicClient> client = rig_.endpoint().GetClientByConnectionId(kId);
    rig_.endpoint().SendDeleteClientRequest(kId, kQcEngineClose);
    for (int step = round; rig_.Exists(); ++step) {
      if (step % 3 == 0) rig_.endpoint().resetClient(kId, Loopback(), socket_.address());
      if (step % 3 == 1) rig_.endpoint().ResetProtocol(kId, 0, {}, socket_.address());
      if (step % 3 == 2) rig_.endpoint().ResetClientUdp(kId, 0, Loopback(), socket_.address());
      rig_.endpoint().SendL1ConnectionClose(kId);
    }
    ASSERT_TRUE(WaitUntil([&] { return client.expired(); }));
  }
  // A socket left behind would have kept the new client from replacing its own.
  rig_.Create(socket_.address());
  EXPECT_TRUE(rig_.endpoint().ResetClientUdp(kId, 0, Loopback(), socket_.address()));
}

TEST_F(AppServer, SlaveLinksRotateLater) {
  ASSERT_NO_FATAL_FAILURE(ComeUp(LinkHostId(kHost, 2)));
  // The wall clock may pass a full second meanwhile.
  EXPECT_THAT(TimeoutsFor(rig_, 30, /*key_life=*/100),
              testing::ContainsRegex("over_all_timer:(220|219) timeout_second:30 "));
  EXPECT_THAT(TimeoutsFor(rig_, 30, /*key_life=*/-5), HasSubstr("over_all_timer:20 "));
}

TEST_F(AppServer, TakesAClosureAsATimeOutAndKeepsItsSocket) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  const net::IPEndPoint address = rig_.SelfAddress();
  server_.session().connection()->SendConnectionClose(net::QUIC_PEER_GOING_AWAY);
  server_.FlushTo(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre("time-out"));

  EXPECT_FALSE(rig_.endpoint().ResetClientUdp(kId, 0, Loopback(), socket_.address()));
  EXPECT_TRUE(rig_.endpoint().resetClient(kId, Loopback(), socket_.address()));
  EXPECT_THAT(rig_.TakeReports(), ElementsAre());
  ResetProtocol();
  EXPECT_THAT(rig_.TakeReports(), ElementsAre(kDown));
  Hello(600'000);
  EXPECT_EQ(rig_.SelfAddress(), address);
}

class LayerTwo : public testing::Test {
 protected:
  void SetUp() override {
    rig_.Create(Loopback(1));
    rig_.Connect();
    server_.Receive(rig_.LayerTwoPackets().Await(1).at(0));
  }

  void ComeUp() {
    server_.Answer(rig_);
    ASSERT_THAT(rig_.TakeReports(), ElementsAre(kUp));
  }

  void DeliverToServer() {
    Flush(rig_.loop());
    const std::vector<std::string> packets = rig_.LayerTwoPackets().Await(0);
    for (; delivered_ < packets.size(); ++delivered_) server_.Receive(packets[delivered_]);
  }

  void ReceiveMessage(uint8_t type, const std::string& body) {
    rig_.OnClient([&](TeskQuicClient& client) {
      client.HandleTransferMessage(type, body.data(), static_cast<uint32_t>(body.size()));
    });
  }

  void EndHoleTest(bool success) {
    rig_.OnClient([success](TeskQuicClient& client) {
      client.OnHoleTestDone({.success = success, .socket_fd = 7});
    });
  }

  void TimeOut() {
    rig_.OnClient([](TeskQuicClient& client) {
      client.OnConnectionTimeoutEvt(net::QUIC_CONNECTION_TIMED_OUT);
    });
  }

  ScriptedServer server_;
  base::MessageLoop engine_loop_;
  ClientRig rig_{UE_CLIENT_MODE, TESK_LAYER_2};
  size_t delivered_ = 1;
};

TEST_F(LayerTwo, StartsTheBypassOnlyAfterAnAcceptance) {
  const LogCapture log;
  EXPECT_TRUE(server_.options().IsSetting(TESK_TAG_L1_BYPASS));
  server_.Answer(rig_, kQcTokenRefused);
  EXPECT_THAT(rig_.TakeReports(2), ElementsAre("failed 10017", "closed 10017"));
  EXPECT_EQ(log.Count("StartLayerOneByPassMode"), 0);

  ASSERT_TRUE(WaitUntil([&] { return !rig_.Exists(); }));
  const size_t earlier = rig_.LayerTwoPackets().size();
  rig_.Create(Loopback(1));
  rig_.Connect();
  ScriptedServer server(600'000, 400'000);
  server.Receive(rig_.LayerTwoPackets().Await(earlier + 1).at(earlier));
  server.Answer(rig_);
  EXPECT_THAT(rig_.TakeReports(), ElementsAre(kUp));
  EXPECT_EQ(log.Count("StartLayerOneByPassMode"), 1);
}

TEST_F(LayerTwo, TimeOutsFollowTheBypass) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  EXPECT_THAT(TimeoutsFor(rig_, 30), HasSubstr("timeout_second:60 "));
  TimeOut();
  EXPECT_THAT(rig_.TakeReports(), ElementsAre("time-out", "time-out"));

  EndHoleTest(false);
  EndHoleTest(true);
  EXPECT_THAT(rig_.TakeReports(),
              ElementsAre("event 10 L2>L2 success 0 value 0", "event 10 L2>L2 success 1 value 7"));
  EXPECT_THAT(TimeoutsFor(rig_, 30), HasSubstr("timeout_second:30 "));

  // The short time-out that is now set may add its own reports.
  TimeOut();
  std::vector<std::string> reports = rig_.TakeReports();
  reports.resize(2);
  EXPECT_THAT(reports, ElementsAre("time-out", "event 9 L2>L1 1020304"));
  EXPECT_THAT(TimeoutsFor(rig_, 30), HasSubstr("timeout_second:1 "));
  param_enable_ue_L2_timeout.set(0);
  EXPECT_THAT(TimeoutsFor(rig_, 30), HasSubstr("timeout_second:-1 "));

  // With the restart still pending, which outlives the session.
  ASSERT_TRUE(rig_.endpoint().ResetProtocol(kId, 0, {}, Loopback(1)));
  EXPECT_THAT(rig_.TakeReports(), testing::Contains("event 1 L2>L2 102030405060708"));
}

TEST_F(LayerTwo, RefreshesItsTokenUnlessTheTypeIsFiltered) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  rig_.OnClient([](TeskQuicClient& client) { client.TestAddMsgToFilter(6); });
  EXPECT_EQ(rig_.endpoint().SendRefreshJWTReq(kId, 1, "filtered"), 0);
  rig_.OnClient([](TeskQuicClient& client) { client.TestDelMsgInFilter(6); });
  EXPECT_EQ(rig_.endpoint().SendRefreshJWTReq(kId, 0x10000001, "jwt"), 0);
  EXPECT_EQ(rig_.endpoint().SendRefreshJWTReq(kId + 1, 1, "jwt"), 10001);
  DeliverToServer();
  EXPECT_EQ(server_.Read(10), FromHex("0f000000 ab 01 02 06  01000010 01000000 03000000") + "jwt");

  ReceiveMessage(7, "short");
  EXPECT_THAT(rig_.TakeReports(), ElementsAre("token short"));
}

TEST_F(LayerTwo, DropsBypassAnswersOfAnotherLength) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  const LogCapture log;
  for (const size_t length : {27, 28, 29}) ReceiveMessage(11, std::string(length, '\0'));
  Flush(rig_.loop());
  EXPECT_EQ(log.Count("drop msg_type: 11"), 2);
  EXPECT_EQ(log.Count("drop msg_type: 11 msg_len: 28"), 0);
}

TEST_F(LayerTwo, SendsQueuedRelayItemsInOneRecord) {
  rig_.OnClient([](TeskQuicClient& client) {
    client.SendNotifyToRelay({.type = 1}, 0);
    client.SendNotifyToRelay({.type = 1}, 0);
  });
  EXPECT_THAT(rig_.TakeReports(1),
              ElementsAre("event 11 L2>L2 0403020102000000140000000100000001000000"));
}

TEST_F(LayerTwo, ClosesAStreamOnceItsDataIsAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(ComeUp());
  const uint32_t id = rig_.OnClient([](TeskQuicClient& client) {
    net::TeskQuicDataStream* const stream = client.GetLumoSocketNode()->CreateStream();
    stream->TrySendOrBufferData("last words", 10);
    stream->CloseStream();
    return stream->id();
  });
  const auto is_open = [&] {
    return rig_.OnClient(
        [id](TeskQuicClient& client) { return client.sessions()->FindDataStream(id) != nullptr; });
  };
  DeliverToServer();
  EXPECT_EQ(server_.Read(id), "last words");
  EXPECT_TRUE(is_open());

  server_.session().connection()->SendAck();
  server_.FlushTo(rig_);
  EXPECT_TRUE(WaitUntil([&] { return !is_open(); }));
}

}  // namespace
}  // namespace test
