/*
 * Drives a connection, one end at a time, through sending, packet sizing, closing and timeouts,
 * with a test clock in place of real time. Data goes in through Send or SendDatagram, and packets
 * that the writer takes land in `sent`. TakeSent lists the frames of those not yet taken but
 * leaves `sent` whole, so indexes into it count from the first packet. What the connection reports
 * to its owner comes back from TakeEvents in the same way. Alarms run as RunFor moves the clock,
 * or at once through Fire, so the order of sends, blocks and clock steps is what a test is about.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connection_under_test.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/quic_config.h"

namespace net {
namespace {

using namespace test;

// Turns off one of the two deadlines of SetNetworkTimeouts, whose first argument is the overall
// deadline and whose second is the idle one.
constexpr QuicTime::Delta kNever = QuicTime::Delta::Infinite();
// As next_write_result this refuses a single write; the write after it goes through unless it is
// set again.
constexpr WriteResult kBlocked(WRITE_BLOCKED, -1);

// Keeps the order of writing, so one comparison shows both that no number is missing and that no
// packet overtook another.
std::vector<QuicPacketNumber> Numbers(const ConnectionUnderTest& end) {
  std::vector<QuicPacketNumber> numbers;
  for (const auto& packet : end.sent) numbers.push_back(packet.number());
  return numbers;
}

// The tests rely on such a packet having the full packet length however short its data is, and on
// two of them never sharing a packet.
void SendDatagram(ConnectionUnderTest& end, std::string_view data, QuicStreamId id = kStream) {
  end.Send(data, id, MAY_FEC_PROTECT, /*carry_datagram=*/true);
}

TEST(ConnectionSend, BundlesAPendingAckWithData) {
  ConnectionUnderTest server;
  server.Receive(1);
  server.Send("data");
  EXPECT_EQ(server.TakeSent(), Strings{"ack stop_waiting stream"});
  EXPECT_FALSE(server.alarm("ack_alarm").IsSet());
}

// The ack reports 4 as the largest and 1 as missing, so three later packets have arrived and
// packet 1 counts as lost without any timer. Its data goes out under the new number 5, still at
// full length and still marked as a datagram.
TEST(ConnectionSend, ResendsALostDatagramAsItWas) {
  ConnectionUnderTest server;
  SendDatagram(server, "lost");
  for (int i = 0; i < 3; ++i) server.Send("arrives");
  server.Receive(1, {AckOf(4, {1})});

  ASSERT_EQ(server.sent.size(), 5u);
  const auto& resent = server.sent.back();
  EXPECT_EQ(resent.stream_data, "lost");
  EXPECT_EQ(resent.length, kDefaultServerMaxPacketSize);
  EXPECT_EQ(resent.view->packet_number, 5u);
  EXPECT_TRUE(resent.view->carry_datagram);
  EXPECT_EQ(server->GetStats().bytes_retransmitted, resent.length);
}

TEST(ConnectionSend, StopsAtTheWindowAndResumesFromItsAlarms) {
  ConnectionUnderTest server;
  const std::string data(100'000, 'x');
  size_t consumed = 0;
  // Send may take only part of the data, so each turn goes on from what earlier turns had
  // consumed.
  server.on_can_write = [&] { consumed += server.Send(std::string_view(data).substr(consumed)); };
  server->OnCanWrite();
  EXPECT_EQ(server.sent.size(), 11u);  // The burst, and the packet that starts the pacing.
  server.RunFor(Ms(90));
  // Nothing is acknowledged, so the window of 29200 bytes is the limit. After 29 packets of 1000
  // bytes 200 bytes are still open, which admits a 30th packet and no more.
  EXPECT_EQ(server.sent.size(), 30u);  // 20 segments of 1460 bytes.

  ConnectionUnderTest modest;
  modest.willing_to_write = true;
  int turns = 0;
  // Writes one small packet a turn and asks for another turn twice. The first turn runs inside
  // OnCanWrite; the other two come from an alarm without delay, so an owner that writes little at
  // a time does not stall.
  modest.on_can_write = [&] {
    modest.Send("x");
    modest.willing_to_write = ++turns < 3;
  };
  modest->OnCanWrite();
  EXPECT_EQ(modest.sent.size(), 1u);
  modest.RunFor(Ms(0));
  EXPECT_EQ(modest.sent.size(), 3u);
}

TEST(ConnectionSend, QueuesInOrderBehindARefusedPacket) {
  ConnectionUnderTest server;
  server.next_write_result = kBlocked;
  server.Send("first");
  EXPECT_EQ(server.Send("held back"), 0u);
  // Makes the writer writable without draining the queue. The next send is accepted, but packet 1
  // still waits, so it has to line up behind it.
  server->writer()->SetWritable();
  server.Send("second");
  EXPECT_TRUE(server.sent.empty());
  EXPECT_FALSE(server->CanWriteStreamData());
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream), 2);

  // The first Unblock meets another refusal and must leave the queue as it was; the second writes
  // both packets, with the numbers they were given when they were queued.
  server.next_write_result = kBlocked;
  server.Unblock();
  server.Unblock();
  ASSERT_EQ(Numbers(server), (std::vector<QuicPacketNumber>{1, 2}));
  EXPECT_EQ(server.sent[0].stream_data + server.sent[1].stream_data, "firstsecond");
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream), 1);
  server.Receive(1, {AckOf(2)});
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream), 0);
}

// The writer reports that it is blocked but also that it has kept the packet. The connection
// therefore counts the bytes as sent and queues nothing, and unblocking sends nothing. Only the
// retransmission timer brings the data back, as packet 2.
TEST(ConnectionSend, RecoversAPacketThatTheWriterClaimedButDropped) {
  ConnectionUnderTest server;
  server.blocked_data_is_buffered = true;
  server.next_write_result = kBlocked;
  SendDatagram(server, "claimed");
  EXPECT_FALSE(server->HasQueuedData());
  EXPECT_EQ(server->GetStats().bytes_sent, kDefaultServerMaxPacketSize);

  server.Unblock();
  EXPECT_TRUE(server.sent.empty());
  server.RunFor(Ms(250));
  ASSERT_EQ(Numbers(server), std::vector<QuicPacketNumber>{2});
  EXPECT_EQ(server.sent[0].stream_data, "claimed");
}

// The timer's resend is refused and waits in the queue while the ack for the original arrives.
// Writing it then would be wasted, so unblocking discards it and `sent` still holds one packet.
TEST(ConnectionSend, DiscardsAQueuedResendWhoseDataWasAcked) {
  ConnectionUnderTest server;
  server.Send("data");
  server.next_write_result = kBlocked;
  server.RunFor(Ms(250));
  ASSERT_TRUE(server->HasQueuedData());
  server.Receive(1, {AckOf(1)});
  server.Unblock();
  EXPECT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server->GetStats().packets_discarded, 1u);

  // The discarded packet must not upset the retransmission timer, which has to start again for new
  // data.
  server.Send("next");
  EXPECT_TRUE(server.alarm("retransmission_alarm_").IsSet());
}

TEST(ConnectionSend, AResetStreamIsNeitherResentNorSentFromTheQueue) {
  ConnectionUnderTest server;
  server.Send("in flight");
  server.Block();
  SendDatagram(server, "queued");
  SendDatagram(server, "other", kStream + 2);
  // The final offset 15 counts all data of the stream, written or not: 9 bytes of "in flight" and
  // 6 of "queued".
  server->SendRstStream(kStream, QUIC_STREAM_CANCELLED, 15);
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream), 0);
  server.TakeSent();

  server.Unblock();
  EXPECT_EQ(server.TakeSent(), (Strings{"stream", "rst"}));
  server.RunFor(Seconds(5));
  // Starts at 1 because packet 0 is "in flight", which had left before the reset.
  for (size_t i = 1; i < server.sent.size(); ++i) {
    EXPECT_NE(server.sent[i].view->stream_id, kStream) << i;
  }
}

TEST(ConnectionSend, AResetKeepsAQueuedPacketThatAlsoCarriesAnotherStream) {
  ConnectionUnderTest server;
  {
    QuicConnection::ScopedPacketBundler bundler(server.get(), QuicConnection::NO_ACK);
    server.Send("reset", kStream);
    server.Send("kept", kStream + 2);
    // Blocks while the packet is still open, so the packet that holds both streams goes to the
    // queue when the bundler ends.
    server.Block();
  }
  server->SendRstStream(kStream, QUIC_STREAM_CANCELLED, 5);
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream), 0);
  EXPECT_EQ(server->GetStreamRetransFramesNum(kStream + 2), 2);

  // The queued packet goes out whole, data of the reset stream included, because dropping it would
  // lose "kept" as well. Only the later resends leave that data out.
  server.Unblock();
  EXPECT_EQ(server.TakeSent(), (Strings{"stream stream", "rst"}));
  // Nothing is acknowledged, so everything is sent again but the reset stream's data.
  server.RunFor(Seconds(1));
  std::set<std::string> resent;
  for (size_t i = 2; i < server.sent.size(); ++i) resent.insert(server.sent[i].stream_data);
  EXPECT_EQ(resent, (std::set<std::string>{"", "kept"}));  // The first is the reset.
}

TEST(ConnectionSend, SendsOneGoAwayAndRefusesAnEmptyWriteWithoutFin) {
  ConnectionUnderTest server;
  server->SendGoAway(QUIC_PEER_GOING_AWAY, kStream, "bye");
  server->SendGoAway(QUIC_PEER_GOING_AWAY, kStream, "bye");
  server.Send("");
  EXPECT_EQ(server.TakeSent(), Strings{"goaway"});

  // With a fin the empty write has something to tell. It consumes no bytes, so a caller must look
  // at fin_consumed to know that it was taken.
  const QuicConsumedData consumed =
      server->SendStreamData(kStream, {}, 0, /*fin=*/true, MAY_FEC_PROTECT, nullptr, false);
  EXPECT_EQ(consumed.bytes_consumed, 0u);
  EXPECT_TRUE(consumed.fin_consumed);
  EXPECT_EQ(server.TakeSent(), Strings{"fin"});
}

// Changes come in pairs, the time first and the bytes second. The last one must equal the
// manager's own window, or the visitor would go on with a stale value.
TEST(ConnectionSend, TellsTheVisitorTheNewWindowAsATimeAndThenInBytes) {
  ConnectionUnderTest server;
  for (int i = 0; i < 4; ++i) server.Send("data");
  server.Receive(1, {AckOf(4)});
  const Strings& changes = server.window_changes;
  ASSERT_FALSE(changes.empty());
  ASSERT_EQ(changes.size() % 2, 0u);
  for (size_t i = 0; i < changes.size(); i += 2) {
    EXPECT_EQ(changes[i], "time") << i;
    EXPECT_TRUE(changes[i + 1].starts_with("bytes ")) << changes[i + 1];
  }
  EXPECT_EQ(changes.back(),
            "bytes " + std::to_string(server->sent_packet_manager().GetCongestionWindowInBytes()));
}

// The 5000 bytes need several packets, but the first failure ends the sending and is reported
// once. Open streams and the idle deadline give the ping and timeout alarms a reason to be set, so
// the loop shows that closing cancels them.
TEST(ConnectionSend, AWriteErrorClosesAndStopsEveryAlarm) {
  ConnectionUnderTest client(IS_CLIENT);
  client.has_open_streams = true;
  client->SetNetworkTimeouts(kNever, Seconds(30));
  client.next_write_result = {WRITE_ERROR, -EIO};
  client.Send(std::string(5000, 'x'));
  EXPECT_EQ(client.TakeEvents(), Strings{"closed 27"});
  EXPECT_TRUE(client.sent.empty());
  EXPECT_EQ(client->GetStats().bytes_sent, 0u);
  for (const char* name : {"retransmission_alarm_", "ping_alarm_", "timeout_alarm_"}) {
    EXPECT_FALSE(client.alarm(name).IsSet()) << name;
  }
}

// The close is raised from inside the write of the first queued packet. It is recorded first
// because the nested write finishes first; the outer write then completes, and the packet behind
// it is never written.
TEST(ConnectionSend, MayBeClosedWhileAQueuedPacketIsWritten) {
  ConnectionUnderTest server;
  server.Block();
  SendDatagram(server, "being written");
  SendDatagram(server, "behind it");
  server.during_next_write = [&] { server->SendConnectionClose(QUIC_CONNECTION_CANCELLED); };
  server.Unblock();
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 70"});
  ASSERT_EQ(server.TakeSent(), (Strings{"ack stop_waiting close", "stream"}));
  EXPECT_EQ(server.sent[1].stream_data, "being written");
}

TEST(ConnectionSend, NothingRaisedDuringAWriteOvertakesIt) {
  ConnectionUnderTest server;
  server.on_key_exchange_trigger = [&] { server.Send("new key"); };
  // All three calls arrive while packet 1 is still being written. Were they carried out on the
  // spot, their packets would reach the peer before it, so they wait, and the key exchange is
  // reported from an alarm without delay.
  server.during_next_write = [&] {
    server->OnKeyExchangeTrigger(3);
    server->SendPingAtOnce();
    SendDatagram(server, "nested", kStream + 2);
  };
  server.Send("data");
  EXPECT_EQ(server.TakeEvents(), Strings{});
  server.RunFor(Ms(0));
  EXPECT_EQ(server.TakeEvents(), Strings{"key exchange 3"});
  ASSERT_EQ(Numbers(server), (std::vector<QuicPacketNumber>{1, 2, 3, 4}));
  // Packet 4 is "new key", which follows the 4 bytes of "data" on the same stream.
  EXPECT_EQ(server.sent[3].view->offset, 4u);
  server.Receive(1, {AckOf(4)});
  EXPECT_FALSE(server->sent_packet_manager().HasUnackedPackets());

  // Outside a write there is nothing to wait for, so the trigger is reported before the clock
  // moves.
  server->OnKeyExchangeTrigger(2);
  EXPECT_EQ(server.TakeEvents(), Strings{"key exchange 2"});
}

// Puts old data in three places before the hop: in flight, in the queue and in a packet that is
// still open. None of it may be sent afterwards, since it belongs to numbers that no longer count.
TEST(ConnectionSend, ASendHopLeavesNothingOfTheOldNumbersBehind) {
  for (Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    ConnectionUnderTest end(perspective);
    end.Send("in flight", kCryptoStreamId);
    end.next_write_result = kBlocked;
    end.Send("queued, in an FEC group", kStream, MUST_FEC_PROTECT);
    end->writer()->SetWritable();
    {
      QuicConnection::ScopedPacketBundler bundler(end.get(), QuicConnection::NO_ACK);
      end.Send("in the open packet");
      // Called within the bundler's scope, since leaving the scope would first send the open
      // packet.
      end->reset_send_packet_number(200000);
    }
    end.RunFor(Seconds(5));
    EXPECT_EQ(end.sent.size(), 1u);
    EXPECT_EQ(end->sent_packet_manager().bytes_in_flight(), 0u);

    end.Send("new");
    const auto& packet = end.sent.back();
    EXPECT_EQ(packet.number(), 200001u);
    // One or two bytes tell apart at most 65536 numbers, too few for a jump of 200000.
    EXPECT_EQ(packet.header.public_header.packet_number_length, PACKET_4BYTE_PACKET_NUMBER);
    EXPECT_EQ(packet.header.public_header.version_flag, perspective == IS_CLIENT);
    EXPECT_EQ(packet.stream_data, "new");
    end.Receive(1, {AckOf(200001)});
    EXPECT_TRUE(end->connected());
  }
}

// Even a request to resend everything unacknowledged must neither send this data again nor leave
// it pending.
TEST(ConnectionSend, GivesUpUnencryptedDataOnceForwardSecure) {
  ConnectionUnderTest server;
  server.Send("in the clear");
  server->SetEncrypter(ENCRYPTION_FORWARD_SECURE, QuicEncrypter::Create(kNULN));
  server->SetDefaultEncryptionLevel(ENCRYPTION_FORWARD_SECURE);
  server->RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  EXPECT_EQ(server.sent.size(), 1u);
  EXPECT_FALSE(server->sent_packet_manager().HasPendingRetransmissions());
}

// A received packet with 1400 bytes of data raises the length from 1000, but only to the writer's
// limit of 1352. With that limit out of the way, a request for 9000 still ends at the connection's
// own ceiling of 1452.
TEST(ConnectionPacketLength, ServerFollowsTheClientWithinTheWritersLimit) {
  ConnectionUnderTest server;
  EXPECT_EQ(server->max_packet_length(), 1000u);
  server.writer_max_packet_size = 1352;
  const std::string data(1400, 'x');
  server.Receive(1, {QuicStreamFrame(kStream, false, 0, data)});
  EXPECT_EQ(server->max_packet_length(), 1352u);
  server.writer_max_packet_size = 9000;
  server->SetMaxPacketLength(9000);
  EXPECT_EQ(server->max_packet_length(), 1452u);
}

TEST(ConnectionPacketLength, GrowsOnlyWhenAProbeIsAcked) {
  for (bool path_carries_probes : {true, false}) {
    ConnectionUnderTest client(IS_CLIENT);
    QuicConfig config;
    config.SetConnectionOptionsToSend({kMTUH, kMTUL});
    client->SetFromConfig(config);

    std::vector<QuicPacketNumber> probes;
    for (QuicPacketNumber i = 1; i <= 1600; ++i) {
      client.Send("x");
      client.RunFor(Ms(1));
      QuicAckFrame ack = AckOf(client.sent.back().number());
      if (client.sent.back().length == 1430) {
        probes.push_back(ack.largest_observed);
        // The probe is the last packet sent, so an ack from a path that lost it stops at the
        // number before.
        if (!path_carries_probes) --ack.largest_observed;
      }
      if (!path_carries_probes) {
        for (auto probe : probes) {
          // A lost probe is named as missing once a later packet has arrived: 101 is left out
          // while the largest is 100 and added from then on.
          if (probe < ack.largest_observed) ack.missing_packets.Add(probe);
        }
      }
      client.Receive(i, {ack});
    }
    ASSERT_TRUE(client->connected());
    // The gap before a probe doubles after a loss: 101 follows 100 packets, 302 follows 200 more
    // and 703 another 400. The next would be 1504, within the 1600 rounds, so three losses end the
    // probing.
    EXPECT_EQ(probes, path_carries_probes ? std::vector<QuicPacketNumber>{101}
                                          : (std::vector<QuicPacketNumber>{101, 302, 703}));
    EXPECT_EQ(client->max_packet_length(), path_carries_probes ? 1430u : 1350u);
  }
}

// Silence holds back the close packet for a timeout but not for a failed handshake, while the last
// two errors are kept from the peer even without silence. The owner is told in every case.
TEST(ConnectionClose, TellsThePeerUnlessTheErrorOrSilenceForbids) {
  const struct {
    QuicErrorCode error;
    bool silent, tells;
  } kCases[] = {{QUIC_CONNECTION_TIMED_OUT, false, true},
                {QUIC_CONNECTION_TIMED_OUT, true, false},
                {QUIC_HANDSHAKE_FAILED, true, true},
                {QUIC_INVALID_ACK_DATA, false, false},
                {QUIC_CRYPTO_HANDSHAKE_STATELESS_REJECT, false, false}};
  for (const auto& c : kCases) {
    ConnectionUnderTest server;
    server->SetSilentClosed(c.silent);
    server->SendConnectionClose(c.error);
    // A second close changes nothing: the owner hears of the first error alone.
    server->SendConnectionClose(QUIC_INTERNAL_ERROR);
    EXPECT_EQ(server.TakeEvents(), Strings{"closed " + std::to_string(c.error)});
    EXPECT_EQ(server.sent.size(), c.tells ? 1u : 0u) << c.error;
  }
}

// The owner is told at once although the close packet cannot be written, and unblocking afterwards
// releases neither that packet nor the queued one.
TEST(ConnectionClose, DoesNotWaitForABlockedWriter) {
  ConnectionUnderTest server;
  server.Block();
  SendDatagram(server, "queued");
  server->SendConnectionClose(QUIC_CONNECTION_CANCELLED);
  server.Unblock();
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 70"});
  EXPECT_TRUE(server.sent.empty());
}

// The packet received at 10 s puts the deadline at 40 s. The send at 35 s does not move it: at
// 39.999 s the connection is open, and 1 ms later it closes.
TEST(ConnectionTimeouts, IdlenessCountsFromTheLastPacketReceived) {
  ConnectionUnderTest server;
  server->SetNetworkTimeouts(kNever, Seconds(30));
  server.RunFor(Seconds(10));
  server.Receive(1);
  server.RunFor(Seconds(25));
  server.Send("sending does not count");
  server.RunFor(Ms(4999));
  EXPECT_TRUE(server->connected());
  server.RunFor(Ms(1));
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 25"});
}

TEST(ConnectionTimeouts, WithoutTheCloseActionIdlenessIsReportedOnce) {
  ConnectionUnderTest server;
  server->SetNetworkTimeoutCloseAction(false);
  server->SetNetworkTimeouts(kNever, Seconds(30));
  server.clock.AdvanceTime(Seconds(29));  // The second of slack.
  // Firing one second early and then running far past the deadline must give one report in all.
  server.alarm("timeout_alarm_").Fire();
  server.RunFor(Seconds(300));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 25"});
  EXPECT_TRUE(server->connected());

  server->SetOneShotIdleTimer(Seconds(5));
  server.RunFor(Seconds(5));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 25"});

  // The received packet calls off the one-shot timer, and the ordinary 30 s start afresh from it,
  // so 29 s pass without a report.
  server->SetOneShotIdleTimer(Seconds(5));
  server.Receive(1);
  server.RunFor(Seconds(29));
  EXPECT_EQ(server.TakeEvents(), Strings{});
}

TEST(ConnectionTimeouts, TheOverallDeadlineSurvivesAnEarlyAlarmAndComesOnce) {
  ConnectionUnderTest server;
  server->SetNetworkTimeouts(Seconds(3600), kNever);
  EXPECT_FALSE(server.alarm("timeout_alarm_").IsSet());
  EXPECT_EQ(server.TimeUntil("overall_alarm_"), Seconds(3600));
  server->CancelAllTimer();
  server.clock.AdvanceTime(Seconds(3600).Subtract(QuicTime::Delta::FromMicroseconds(500)));
  // Fired 500 microseconds early, the alarm must not report yet but has to leave the deadline
  // armed, or it would never be reported.
  server.alarm("overall_alarm_").Fire();
  EXPECT_EQ(server.TakeEvents(), Strings{});
  server.RunFor(Ms(1));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 67"});

  server.RunFor(Seconds(1000));
  server->SetNetworkTimeouts(Seconds(3600), kNever);
  // The new deadline lies 3600 s after the old one, not after this call: 7200 s less the 4600.0005
  // s gone by is 2599.9995 s.
  EXPECT_EQ(server.TimeUntil("overall_alarm_").ToSeconds(), 2599);
  server.RunFor(Seconds(20000));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 67"});
  EXPECT_TRUE(server->connected());
}

// The idle alarm first serves the nearer deadline, at 10 s. Once that has passed it must drop out
// of the reckoning, or the alarm would be set in the past again and again; at 50 s it waits for
// the remaining 50 s.
TEST(ConnectionTimeouts, APassedOverallDeadlineDoesNotSpinTheIdleAlarm) {
  ConnectionUnderTest server;
  server->SetNetworkTimeouts(Seconds(10), Seconds(100));
  EXPECT_EQ(server.TimeUntil("timeout_alarm_"), Seconds(10));
  server.RunFor(Seconds(50));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 67"});
  EXPECT_EQ(server.TimeUntil("timeout_alarm_"), Seconds(50));
}

TEST(ConnectionTimeouts, OnlyAClientWithOpenStreamsKeepsAlive) {
  const struct {
    Perspective perspective;
    bool has_streams, pings;
  } kCases[] = {{IS_CLIENT, true, true}, {IS_CLIENT, false, false}, {IS_SERVER, true, false}};
  for (const auto& c : kCases) {
    ConnectionUnderTest end(c.perspective);
    end.has_open_streams = c.has_streams;
    end.Receive(1, {AckOf(0)});
    end.RunFor(Ms(14999));
    EXPECT_EQ(end.TakeSent(), Strings{});
    end.RunFor(Ms(1));
    EXPECT_EQ(end.TakeSent(), c.pings ? Strings{"ping"} : Strings{});
  }

  ConnectionUnderTest client(IS_CLIENT);
  client.has_open_streams = true;
  client.Send("about to be resent");
  client.alarm("ping_alarm_").Fire();
  // The one "stream" is the original send. With data unacknowledged the retransmission timer will
  // stir the peer anyway, so the ping alarm adds nothing.
  EXPECT_EQ(client.TakeSent(), Strings{"stream"});
}

// Ten seconds bring no resend of "data", yet the ack for packet 1 still leaves.
TEST(ConnectionTimeouts, DisablingTimersStopsOnlyRetransmission) {
  ConnectionUnderTest server;
  server->SetDisabledAllTimer();
  server.Send("data");
  server.Receive(1);
  server.RunFor(Seconds(10));
  EXPECT_EQ(server.TakeSent(), (Strings{"stream", "ack stop_waiting"}));
}

// The clock does not move, so the ack cannot have waited for the usual delay.
TEST(ConnectionTimeouts, AClientAcksTheEndOfTheHandshakeAtOnce) {
  ConnectionUnderTest client(IS_CLIENT);
  client.Receive(1);
  client->OnHandshakeComplete();
  client.RunFor(Ms(0));
  EXPECT_EQ(client.TakeSent(), Strings{"ack stop_waiting"});
}

}  // namespace
}  // namespace net
