// Recordings of a device's first packets, sent by a stranger, and the device's later attempts.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// The relay's receive hop for the host: the recorded attempt numbered its first packet just above
// it, and never got in; the device's next attempt starts in its next hop.
constexpr uint64_t kRelayHop = 400'000;
constexpr uint64_t kRecorded = kRelayHop + 1;
constexpr uint64_t kNextAttempt = kRelayHop + 200'001;

// A device that changes the lower word of its connection id between attempts waits for the answer
// to its next one, while a stranger sends, from its own address, a recording of an attempt that
// never got in. Both prove the host, but the recording's hop is the earlier: whether it comes
// beside the device's first packet, once the answer has been judged but before the device's
// connection has taken it, after the answer, or first, the device is admitted from its own address
// at its answer, with one query.
TEST_F(Endpoint, ARecordingOfAnAttemptThatNeverGotInUnderAnotherIdLeavesTheDeviceIn) {
  Start(FRONT_GATEWAY_MODE);
  const net::IPEndPoint stranger({127, 1, 0, 1}, 4000);
  enum class When { kBesideTheDevice, kBeforeTheAnswerIsTaken, kAfterTheAnswer, kFirst };
  const struct {
    const char* name;
    When when;
  } kCases[] = {
      {"beside the device's first packet", When::kBesideTheDevice},
      {"before the device's connection takes the judged answer", When::kBeforeTheAnswerIsTaken},
      {"after the answer", When::kAfterTheAnswer},
      {"ahead of the device", When::kFirst},
  };
  uint32_t host = kHost;
  for (const auto& c : kCases) {
    relay_.SetHost(host, {.receive_hop = kRelayHop});
    const uint64_t device = IdOf(host, 7);
    const std::string recording = FirstPacket(IdOf(host, 8), kRecorded);
    relay_.Hold(test::relay_type::kQuery);
    if (c.when == When::kFirst) OfferFrom(recording, 1);
    Offer(FirstPacket(device, kNextAttempt));
    if (c.when == When::kBesideTheDevice) OfferFrom(recording, 1);
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    if (c.when == When::kBeforeTheAnswerIsTaken) {
      // The answer reaches the device's connection through the dispatch loop, and the connection
      // has it judged there; the judgement waits behind a stall on the connection's loop while the
      // recording comes.
      base::MessageLoop* const loop =
          OnDispatchLoop([&] { return endpoint_->GetQuicServer(device)->GetMessageLoop(); });
      test::LoopStall answer_waits(loop);
      ReleaseTheAnswerToTheHolder();
      OnDispatchLoop([] {});
      test::LoopStall judgement_waits(loop);
      answer_waits.Release();
      ASSERT_TRUE(test::WaitUntil([&] {
        return OnDispatchLoop([&] { return endpoint_->admissions().Kept(host) != nullptr; });
      })) << c.name;
      OfferFrom(recording, 1);
    } else {
      relay_.Release(test::relay_type::kQuery);
    }
    if (c.when == When::kAfterTheAnswer) {
      ASSERT_TRUE(test::WaitUntil([&] { return HasSession(device); })) << c.name;
      OfferFrom(recording, 1);
    }
    TeskQuicServer* const server = Admitted(device);
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(server->remtoe_addr(), peer_.address()) << c.name;
    EXPECT_EQ(DescriptorOf(IdOf(host, 8)), 0) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
    EXPECT_NE(stranger, server->remtoe_addr()) << c.name;
    ++host;
  }
}

// The same recording under the device's own id reaches the gateway first and holds the id; the
// device's next attempt, from its next hop, waits beside it. At the answer the device's first
// packet takes the recording's place: the device is admitted from its own address, with one query.
TEST_F(Endpoint, ARecordingUnderTheDevicesOwnIdAheadOfItsNextAttemptLeavesTheDeviceIn) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = kRelayHop});
  const uint64_t id = IdOf(kHost);
  relay_.Hold(test::relay_type::kQuery);
  OfferFrom(FirstPacket(id, kRecorded), 1);
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(holder, nullptr);
  test::RunOn(holder->GetMessageLoop(),
              [&] { HandHelloToHolder(holder, peer_.address(), id, kNextAttempt); });
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  ExpectAdmittedFrom(id, peer_.address());
  EXPECT_EQ(relay_.Count(test::relay_type::kRegister), 0u);
}

// The host's keys open its earlier first packets too, so a copy of one sent again under its own
// connection id must not take over, before the answer or after it.
TEST_F(Endpoint, AReplayedEarlierFirstPacketOfTheHostDoesNotTakeOver) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = 400'000});
  HoldHostAwaitingItsAnswer(FirstPacket(IdOf(kHost, 7), 400'001));
  if (HasFatalFailure()) return;
  Offer(FirstPacket(IdOf(kHost, 8), 200'001));
  relay_.Release(test::relay_type::kQuery);
  EXPECT_NE(Admitted(IdOf(kHost, 7)), nullptr);

  Offer(FirstPacket(IdOf(kHost, 9), 200'001));
  // Judged after the replay, on the same loop. The device's next attempt comes from its next hop.
  Offer(FirstPacket(IdOf(kHost, 10), 600'001));
  EXPECT_NE(Admitted(IdOf(kHost, 10)), nullptr);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 8)), 0);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 9)), 0);
}

// A full table can close the device's own attempt, which proves the host, while its answer is on
// its way to it, with a stranger's recording of an attempt that never got in waiting beside it,
// under another id or under the attempt's own. The recording proves the host too, but from an
// earlier hop, so it does not take the closed attempt's place: nothing opens from the stranger's
// address, and the device's next hello opens the host's next connection with the answer, without
// another query.
TEST_F(Endpoint, ARecordingBesideTheDevicesAttemptThatAFullTableClosesDoesNotTakeItsPlace) {
  HostQueryBudget& budget = StartForFullTables();
  const net::IPEndPoint stranger({127, 1, 0, 1}, 4000);
  const struct {
    const char* name;
    uint32_t recording_word;  // 7 is the device's attempt's.
  } kCases[] = {
      {"under another id", 8},
      {"under the attempt's own id", 7},
  };
  uint32_t host = 2 * TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  size_t admitted = 0;
  for (const auto& c : kCases) {
    ++host;
    relay_.SetHost(host, {.receive_hop = kRelayHop});
    const uint64_t device = IdOf(host, 7);
    const uint64_t recording = IdOf(host, c.recording_word);
    relay_.Hold(test::relay_type::kQuery);
    Offer(FirstPacket(device, kNextAttempt));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(device); });
    ASSERT_NE(holder, nullptr) << c.name;
    if (recording == device) {
      test::RunOn(holder->GetMessageLoop(),
                  [&] { HandHelloToHolder(holder, stranger, recording, kRecorded); });
    } else {
      OfferFrom(FirstPacket(recording, kRecorded), 1);
    }
    ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_newcomer_count(); }), 1u) << c.name;
    AnswerAndCloseToMakeRoom(device);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(device) == 0; })) << c.name;
    OnDispatchLoop([] {});
    EXPECT_EQ(DescriptorOf(recording), 0) << c.name;

    Offer(FirstPacket(device, kNextAttempt + 1));
    TeskQuicServer* const taken = Admitted(device);
    ASSERT_NE(taken, nullptr) << c.name;
    EXPECT_EQ(taken->remtoe_addr(), peer_.address()) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
    // Its hello accepted, it holds no place in the table that the next case fills.
    endpoint_->OnEvtConnected(host, device);
    EmptyTable(++admitted);
    if (HasFatalFailure()) return;
  }
  budget.SetClock(HostQueryBudget::Clock::now);
}

// A recording of the first datagrams of an attempt that never got in: hellos lost on their way,
// the first and as many of its retransmissions as asked for.
std::vector<std::string> RecordedHellos(uint16_t gateway_port, uint32_t host, uint32_t word,
                                        uint64_t hop, size_t count) {
  test::DeviceLoop loop;
  test::TestDevice recorded(loop, gateway_port, {.host = host, .word = word, .hop = hop});
  recorded.SetLoss(100, 0);
  recorded.SetRecording(true);
  recorded.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return recorded.sent().size() >= count; }));
  std::vector<std::string> sent = recorded.sent();
  sent.resize(std::min(sent.size(), count));
  return sent;
}

// The first datagrams of an attempt whose hello the gateway refused, as its device sent them: the
// hello, and then, with the refusal's packet acknowledged, the hello sent again or the bare
// acknowledgement. What came after them was lost, so the attempt never got in.
std::vector<std::string> RecordedRefusedAttempt(uint16_t gateway_port, uint32_t host, uint32_t word,
                                                uint64_t hop, bool hello_again) {
  test::DeviceLoop loop;
  test::TestDevice recorded(loop, gateway_port, {.host = host, .word = word, .hop = hop});
  recorded.SetRecording(true);
  recorded.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return recorded.answer().has_value(); }));
  EXPECT_FALSE(recorded.answer() && recorded.answer()->accepted);
  recorded.SetLoss(100, 0);
  if (hello_again) recorded.SendHello();
  EXPECT_TRUE(loop.RunUntil([&] { return recorded.sent().size() >= 2; }));
  std::vector<std::string> sent = recorded.sent();
  sent.resize(std::min<size_t>(sent.size(), 2));
  return sent;
}

// A stranger sends, from its own address, the recording of a hello that never got in, ahead of the
// device's next attempt under another id. The recording's hello is accepted, but nothing comes
// under the host's keys after it that the stranger could not have recorded: the hello's own
// retransmissions, sent to the connection's socket, repeat the hello, and the acknowledgement of an
// earlier refusal, alone or with the hello sent again, acknowledges only the new connection's
// answer to the hello. The device's attempt, from its next hop, takes the place, and the device is
// in at once rather than when the recording's connection idles out. Another recording of the same
// hop does not take the place, proven though it is.
TEST_F(Endpoint, ARecordingWhoseHelloWasAcceptedGivesWayToTheDevicesLaterAttempt) {
  Start(FRONT_GATEWAY_MODE);
  enum class Recorded { kLostHellos, kHelloAgainAfterARefusal, kAcknowledgedRefusal };
  const struct {
    const char* name;
    Recorded recorded;
    size_t retransmissions = 0;
    bool flood = false;  // Strangers' forged first packets come from many addresses meanwhile.
  } kCases[] = {
      {"the hello alone", Recorded::kLostHellos},
      {"the hello and two of its retransmissions", Recorded::kLostHellos, 2},
      {"the hello sent again with the acknowledgement of its refusal",
       Recorded::kHelloAgainAfterARefusal},
      {"the bare acknowledgement of the hello's refusal", Recorded::kAcknowledgedRefusal},
      {"the hello sent again with the acknowledgement, beside a flood",
       Recorded::kHelloAgainAfterARefusal, 0, true},
  };
  uint32_t forged = 0x20000;
  const net::IPEndPoint stranger({127, 1, 0, 1}, 4000);
  uint32_t host = kHost;
  for (const auto& c : kCases) {
    const uint64_t recording_id = IdOf(host, 8);
    std::vector<std::string> recording;
    if (c.recorded == Recorded::kLostHellos) {
      relay_.SetHost(host, {.receive_hop = kRelayHop});
      recording = RecordedHellos(address_.port(), host, 8, kRelayHop, 1 + c.retransmissions);
      ASSERT_EQ(recording.size(), 1 + c.retransmissions) << c.name;
    } else {
      // Its balance was short then, and has been topped up since.
      relay_.SetHost(host,
                     {.state = TeskQuicServer::kHostInsufficientBalance, .receive_hop = kRelayHop});
      recording = RecordedRefusedAttempt(address_.port(), host, 8, kRelayHop,
                                         c.recorded == Recorded::kHelloAgainAfterARefusal);
      ASSERT_EQ(recording.size(), 2u) << c.name;
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(recording_id) == 0; })) << c.name;
    }
    const auto replay = [&](std::string datagram) {
      return OnServerLoop(recording_id, [&](TeskQuicServer* server) {
        server->processSocketDataIn(server->GetSocketFd(), address_, stranger, datagram.data(),
                                    static_cast<int>(datagram.size()));
        net::QuicConnection* const quic = server->sessions()->connection();
        return server->closed() || !quic->connected()
                   ? std::optional<uint64_t>()
                   : std::optional(quic->sent_packet_manager().largest_observed());
      });
    };
    // The acknowledgement passes the new connection's check of its answer only when the two
    // answers drew the same entropy; otherwise the connection closes, which frees the host anyway.
    // So the recording is sent again until one connection has taken the acknowledgement, each time
    // with the relay as it was, so that the answer goes out under the refusal's packet number.
    bool acknowledged = c.recorded == Recorded::kLostHellos;
    for (int round = 0; round < 24; ++round) {
      if (!acknowledged) {
        OnDispatchLoop([&] { endpoint_->admissions().Forget(host); });
        relay_.SetHost(host, {.receive_hop = kRelayHop});
      }
      OfferFrom(recording.front(), 1);
      ASSERT_TRUE(test::WaitUntil([&] {
        return OnServerLoop(recording_id,
                            [](TeskQuicServer* server) { return server->IsEstablished(); })
            .value_or(false);
      })) << c.name;
      std::optional<std::optional<uint64_t>> observed;
      for (size_t i = 1; i < recording.size(); ++i) observed = replay(recording[i]);
      if (acknowledged) break;
      if (observed && *observed && **observed != 0) {
        acknowledged = true;
        break;
      }
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(recording_id) == 0; })) << c.name;
    }
    ASSERT_TRUE(acknowledged) << c.name;
    EXPECT_FALSE(OnServerLoop(recording_id,
                              [](TeskQuicServer* server) { return server->heard_since_hello(); })
                     .value_or(true))
        << c.name;

    Offer(FirstPacket(IdOf(host, 9), kRecorded + 5));
    EXPECT_EQ(DescriptorOf(IdOf(host, 9)), 0) << c.name;
    EXPECT_NE(DescriptorOf(recording_id), 0) << c.name;

    for (uint32_t n = 1; c.flood && n <= 1'000; ++n) {
      OfferFrom(test::ForgedFirstPacket(IdOf(++forged, 1), 400'001), n);
    }
    test::DeviceLoop loop;
    test::TestDevice device(loop, address_.port(),
                            {.host = host, .word = 7, .hop = kNextAttempt - 1});
    device.Connect();
    EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); })) << c.name;
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(recording_id) == 0; })) << c.name;
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->GetConnectionIdByHostId(host); }),
              device.connection_id())
        << c.name;
    ++host;
  }
}

// A device that has sent anything under its keys after its hello is never displaced, not even by a
// later hop's first packet that proves its host: the later attempt is refused.
TEST_F(Endpoint, AConnectionHeardFromSinceItsHelloIsNotDisplacedByALaterAttempt) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = kRelayHop});
  test::DeviceLoop loop;
  test::TestDevice holder(loop, address_.port(), {.host = kHost, .word = 8, .hop = kRelayHop});
  holder.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return holder.connected(); }));
  holder.connection().SendPingAtOnce();
  ASSERT_TRUE(test::WaitUntil([&] {
    return OnServerLoop(holder.connection_id(),
                        [](TeskQuicServer* server) { return server->heard_since_hello(); })
        .value_or(false);
  }));

  const test::LogCapture log;
  Offer(FirstPacket(IdOf(kHost, 7), kNextAttempt));
  EXPECT_EQ(log.Count("host is held by another connection"), 1);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 7)), 0);
  holder.connection().SendPingAtOnce();
  EXPECT_TRUE(loop.RunUntil([&] {
    return holder.connection().sent_packet_manager().largest_observed() >=
           holder.connection().GetStats().packets_sent;
  }));
  EXPECT_TRUE(holder.connected());
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->GetConnectionIdByHostId(kHost); }),
            holder.connection_id());
}

}  // namespace
