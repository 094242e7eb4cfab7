/*
 * Feeds hand-built datagrams to one end of a connection and checks how it reacts: which packet
 * numbers it takes, when it acks, what makes it close, what it keeps or drops, and how the two
 * ends settle on a version. Receive builds a packet as the peer would and delivers it, while
 * BuildPacket and Deliver split those steps so that bytes can be replayed, altered or sent from
 * another address. Reactions are read back as short strings. TakeEvents and TakeSent report what
 * is new since their previous call, so an unread event shows up in the next comparison, whereas
 * the list of sent packets stays available for closer inspection.
 */
#include <gtest/gtest.h>

#include "connection_under_test.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

using namespace test;

// A second address for the peer. Delivering from here shows whether a packet is allowed to move
// the connection away from kPeer.
constexpr IPEndPoint kElsewhere({127, 0, 0, 9}, 9);

// Makes an encrypter or a decrypter from one character, repeated to fill the 16-byte key. The
// nonce prefix is the same for both kinds, so two ends built from the same character understand
// each other, and different characters give packets that fail to open.
template <typename Crypter>
std::unique_ptr<Crypter> Keyed(char key) {
  auto crypter = Crypter::Create(kAESG);
  EXPECT_TRUE(crypter->SetKey(std::string(16, key)) && crypter->SetNoncePrefix("Wk7m"));
  return crypter;
}

TEST(PacketNumberHop, ReadsTheNumberOnlyFromACompleteHeader) {
  // The flag byte decides where the number starts and how long it is, and the number is
  // little-endian. In the second case the flags are followed by 8 bytes of connection id and 4 of
  // version, so the number is 41 0d 03, which is 0x030d41 or 200001. The last case has no
  // connection id at all.
  const struct {
    const char* header;
    QuicPacketNumber number;
  } kCases[] = {{"3c 0807060504030201 010203040506", 0x060504030201},
                {"3d 0807060504030201 51303235 410d03000000", 200001},
                {"18 04030201 3412", 0x1234},
                {"00 07", 7}};
  for (const auto& c : kCases) {
    const std::string bytes = FromHex(c.header);
    EXPECT_EQ(get_packet_number_from_header(bytes.data(), bytes.size()), c.number) << c.header;
    // Every shorter prefix must give 0, so 0 doubles as the answer for a number that is not
    // completely there.
    for (size_t length = 0; length < bytes.size(); ++length) {
      EXPECT_EQ(get_packet_number_from_header(bytes.data(), length), 0u) << c.header;
    }
  }
}

TEST(PacketNumberHop, MarksTheFirstThirtyNumbersOfALaterBlock) {
  // Blocks are 200000 numbers long and a hop lands on offset 1 to 30 of one: 400030 is offset 30,
  // 200031 is offset 31 and 200000 is offset 0. The number must also lie above the last one, which
  // is why 200001 after 300000 is no hop.
  const struct {
    QuicPacketNumber number, last;
    bool hop;
  } kCases[] = {{200001, 5, true},       {200031, 5, false},    {200001, 300000, false},
                {30, 0, true},           {200000, 5, false},    {400030, 200030, true},
                {200001, 200001, false}, {200001, 200000, true}};
  for (const auto& c : kCases) {
    EXPECT_EQ(IsPacketNumberHop(c.number, c.last), c.hop) << c.number << " after " << c.last;
  }
}

TEST(ConnectionReceive, AcceptsNearNumbersReportsHopsAndClosesOnOthers) {
  // A last number of 0 is a fresh connection, which has received nothing.
  const struct {
    QuicPacketNumber last, next;
    Strings events;
  } kCases[] = {{1000, 6000, {}},
                {1000, 200005, {"hop 200005 after 1000"}},
                {1000, 200030, {"hop 200030 after 1000"}},
                {1000, 6001, {"closed 3"}},
                {1000, 200000, {"closed 3"}},
                {1000, 200031, {"closed 3"}},
                {400010, 200010, {"closed 3"}},
                {0, 5000, {}},
                {0, 5001, {"closed 3"}},
                {0, 200001, {"hop 200001 after 0"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.next);
    ConnectionUnderTest server;
    if (c.last > 0) {
      // Moves the window just below the wanted number, so that the next packet is accepted as an
      // ordinary successor. Without this, 400010 on a fresh connection would itself be a hop and
      // never become the last number.
      server->reset_recv_packet_number(c.last - 1);
      server.Receive(c.last);
    }
    server.Receive(c.next);
    EXPECT_EQ(server.TakeEvents(), c.events);
    // A reported hop leaves the last number as it was, just like a refused packet. The connection
    // moves on only after reset_recv_packet_number.
    EXPECT_EQ(server->get_last_recv_packet_number(), c.events.empty() ? c.next : c.last);
    if (!server->connected()) {
      EXPECT_EQ(server.sent.back().close.value().error_details, "packet number out of bounds");
    }
  }
}

TEST(ConnectionReceive, ADroppedHopPacketDoesNotMisleadTheShortNumbersAfterIt) {
  ConnectionUnderTest server;
  server.peer_packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  server.Receive(1);
  server.Receive(2);
  // The hop needs its full number on the wire, since a single byte would be completed to a number
  // close to 2.
  server.peer_packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
  server.Receive(200005);
  EXPECT_EQ(server.TakeEvents(), Strings{"hop 200005 after 2"});

  // Read against the hop, the byte 03 would stand for 200003, another hop.
  server.peer_packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  server.Receive(3, {QuicStreamFrame(kStream, false, 0, "after")});
  EXPECT_EQ(server.TakeEvents(), Strings{});
  EXPECT_EQ(server.received[0], "after");
  // The last number goes from 2 to 3 as if the hop packet had never come.
  EXPECT_EQ(server->get_last_recv_packet_number(), 3u);
}

TEST(ConnectionReceive, FollowsAHopOnALiveConnection) {
  ConnectionUnderTest client(IS_CLIENT);
  client.Receive(1);
  client.Receive(4);
  const std::string hop = client.BuildPacket(400003, {QuicStreamFrame(kStream, false, 0, "x")});
  client.Deliver(hop);
  EXPECT_EQ(client.TakeEvents(), Strings{"hop 400003 after 4"});
  EXPECT_TRUE(client.received.empty());

  // Taking up the hop is a separate step. Once the base is moved, the very same datagram is
  // accepted, so its first delivery must not have recorded 400003 as received.
  client->reset_recv_packet_number(400000);
  client.Deliver(hop);
  EXPECT_EQ(client.received[0], "x");
  const QuicAckFrame ack = client.sent.back().ack.value();
  EXPECT_EQ(ack.largest_observed, 400003u);
  // The gap is counted from the new base: 400001 and 400002 are missing, but not the hundreds of
  // thousands of numbers that were jumped over.
  EXPECT_EQ(ack.missing_packets, AckOf(0, {400001, 400002}).missing_packets);

  // The window reaches below the last number as well.
  client.Receive(400010);
  client.Receive(400005, {QuicStreamFrame(kStream, false, 1, "y")});
  EXPECT_EQ(client.received[1], "y");
  EXPECT_EQ(client.TakeEvents(), Strings{});
}

TEST(ConnectionReceive, DelaysAnAckByLayerAndKeepsItsDeadline) {
  // The second packet comes 5 ms after the first and must not restart the delay. On layer 1
  // nothing is sent by 5 + 10 = 15 ms and the ack goes at 16; on layer 2 the silence lasts until 5
  // + 2 = 7 ms and the ack goes at 8. One ack covers both packets.
  for (const auto& [layer, delay_ms] : {std::pair{1, 16}, {2, 8}}) {
    ConnectionUnderTest server;
    server->SetLayer(layer);
    server.Receive(1);
    server.RunFor(Ms(5));
    server.Receive(2);
    server.RunFor(Ms(delay_ms - 6));
    EXPECT_EQ(server.TakeSent(), Strings{});
    server.RunFor(Ms(1));
    ASSERT_EQ(server.TakeSent(), Strings{"ack stop_waiting"});
    EXPECT_EQ(server.sent[0].ack->largest_observed, 2u);
  }
}

TEST(ConnectionReceive, AcksAtOnceWhenAGapOpensOrCloses) {
  ConnectionUnderTest server;
  server.Receive(1);
  // Packet 1 alone waits for the delay. The missing 2 makes the ack go at once, with no time
  // passing in the test.
  server.Receive(3);
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_TRUE(server.sent[0].ack->missing_packets.Contains(2));
  server.Receive(2);
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_TRUE(server.sent[1].ack->missing_packets.Empty());
  // The immediate ack also covers what the delayed one was for, so no alarm may remain to send it
  // a second time.
  EXPECT_FALSE(server.alarm("ack_alarm").IsSet());
}

TEST(ConnectionReceive, AcksBareAcksLateFromThe20thAndAtOnceWithThe50th) {
  ConnectionUnderTest server;
  for (QuicPacketNumber number = 1; number < 50; ++number) {
    // An ack of 0 acknowledges nothing and makes the packet a bare ack. The clock stands still in
    // this loop, so the alarm set from the 20th packet on cannot fire before the 50th forces the
    // ack out.
    server.Receive(number, {AckOf(0)});
    EXPECT_EQ(server.alarm("ack_alarm").IsSet(), number >= 20) << number;
  }
  EXPECT_EQ(server.TakeSent(), Strings{});
  server.Receive(50, {AckOf(0)});
  EXPECT_EQ(server.TakeSent(), Strings{"ack stop_waiting"});
}

TEST(ConnectionReceive, ClosesSilentlyOnAnImpossibleAck) {
  QuicAckFrame wrong_entropy = AckOf(3);
  wrong_entropy.entropy_hash = 1;
  QuicAckFrame revived_but_not_missing = AckOf(4, {3});
  revived_but_not_missing.revived_packets = {4};
  // Measured against four packets sent, a fifth numbered but unsent, and an earlier ack of 2. In
  // order: acks a packet still in the queue, acks a number not yet given out, goes back below 2,
  // calls 2 missing after it was acked, carries a wrong entropy hash, and claims 4 as revived
  // although only 3 is missing.
  const QuicAckFrame kAcks[] = {AckOf(5),      AckOf(6),      AckOf(1),
                                AckOf(3, {2}), wrong_entropy, revived_but_not_missing};
  for (const QuicAckFrame& ack : kAcks) {
    SCOPED_TRACE(ack);
    ConnectionUnderTest server;
    for (int i = 0; i < 4; ++i) server.Send("sent");
    server.next_write_result = {WRITE_BLOCKED, EAGAIN};
    server.Send("numbered 5, but still queued");
    server.Receive(1, {AckOf(2)});
    ASSERT_TRUE(server->connected());

    // The writer would take a packet again from here on, so the count staying at 4 shows that no
    // close packet was attempted, not that one was held up.
    server->writer()->SetWritable();
    server.Receive(2, {ack});
    EXPECT_EQ(server.TakeEvents(), Strings{"closed 9"});
    EXPECT_EQ(server.sent.size(), 4u);
  }
}

TEST(ConnectionReceive, BoundsAcksByTheHopWhileNothingIsSent) {
  ConnectionUnderTest server;
  // With nothing sent yet, the number set here is the highest the peer may ack: 200000 passes and
  // 200001 closes.
  server->reset_send_packet_number(200000);
  server.Receive(1, {AckOf(200000)});
  EXPECT_TRUE(server->connected());
  server.Receive(2, {AckOf(200001)});
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 9"});
}

TEST(ConnectionReceive, IgnoresAnAckOrStopWaitingThatWasOvertaken) {
  ConnectionUnderTest server;
  server.Send("a");
  server.Send("b");
  server.Receive(5, {AckOf(2), QuicStopWaitingFrame{0, 3}});
  // Number 4 is older than 5, so its frames must be skipped, not judged. Taken at face value,
  // going back from 2 to 1 would be an impossible ack and would close the connection.
  server.Receive(4, {AckOf(1), QuicStopWaitingFrame{0, 1}});
  EXPECT_TRUE(server->connected());
  // The stop-waiting value 3 from packet 5 still holds, so 1 and 2 are no longer reported, and 4
  // has arrived. That leaves 3.
  EXPECT_EQ(server.sent.back().ack->missing_packets, AckOf(0, {3}).missing_packets);

  // The same step backwards in a newer packet cannot be excused by reordering, and closes.
  server.Receive(6, {QuicStopWaitingFrame{0, 2}});
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 60"});
}

TEST(ConnectionReceive, ClosesWhenTooManyPacketsStayMissing) {
  ConnectionUnderTest server;
  // This leaves 1 to 4999 missing and is tolerated. 5001 adds no new gap and still closes, so the
  // limit goes by how far the numbers reach, not by how many are missing.
  server.Receive(5000);
  EXPECT_TRUE(server->connected());
  server.Receive(5001);
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 69"});
  EXPECT_EQ(server.sent.back().close.value().error_details, "More than 5000 outstanding.");
}

TEST(ConnectionReceive, ClosesOnAPeerThatNeverAcks) {
  ConnectionUnderTest server;
  // Exactly 100,000 unacknowledged packets are still tolerated when the peer is next heard; one
  // more closes. The record of sent packets is emptied on each turn to keep it from growing.
  for (int i = 0; i < 100'000; ++i) {
    server->SendAck();
    server.sent.clear();
  }
  server.Receive(1);
  EXPECT_TRUE(server->connected());
  server->SendAck();
  server.Receive(2);
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 68"});
}

TEST(ConnectionReceive, MigratesForAFreshPacketButNotForAReplay) {
  ConnectionUnderTest server;
  const std::string first = server.BuildPacket(1, {QuicPingFrame()});
  server.Deliver(first);
  // An exact copy from another address is dropped. If it moved the connection, anyone able to
  // repeat a datagram could redirect the traffic. The hop packet that follows is dropped too and
  // must not move it either.
  server.Deliver(first, kElsewhere);
  server.Deliver(server.BuildPacket(200001, {QuicPingFrame()}), kElsewhere);
  EXPECT_EQ(server->peer_address(), kPeer);
  EXPECT_EQ(server.TakeEvents(), Strings{"hop 200001 after 1"});
  EXPECT_EQ(server->GetStats().packets_dropped, 2u);

  server.Deliver(server.BuildPacket(2, {QuicPingFrame()}), kElsewhere);
  EXPECT_EQ(server.TakeEvents(), Strings{"migration"});
  server.Send("x");
  EXPECT_EQ(server.sent.back().destination, kElsewhere);
}

TEST(ConnectionReceive, RetriesTenUndecryptablePacketsWithoutMigrating) {
  ConnectionUnderTest server;
  const std::string first = server.BuildPacket(1, {QuicPingFrame()});
  server.Deliver(first);
  server.peer_framer.SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>('k'));
  const std::string second = server.BuildPacket(2, {QuicPingFrame()});
  // The peer has already switched keys, so packet 2 opens only with the alternative decrypter,
  // which the event reports.
  server->SetAlternativeDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>('k'), true);
  server.Deliver(second);
  EXPECT_EQ(server.TakeEvents(), Strings{"alternative key"});

  // Only a connection whose keys may still change keeps what it cannot open yet.
  server->SetEncrypter(ENCRYPTION_INITIAL, Keyed<QuicEncrypter>('n'));
  server->SetDefaultEncryptionLevel(ENCRYPTION_INITIAL);
  server.peer_framer.SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>('n'));
  // Twelve packets fail and each is reported, but only ten are kept. Each carries its own stream
  // offset, so the pieces delivered later can be counted.
  for (QuicPacketNumber number = 3; number < 15; ++number) {
    server.Receive(number, {QuicStreamFrame(kStream, false, number, "x")});
  }
  EXPECT_EQ(server.TakeEvents(), Strings(12, "unprocessable 12"));
  EXPECT_EQ(server->NumUndecryptablePackets(), 10u);

  server->SetAlternativeDecrypter(ENCRYPTION_INITIAL, Keyed<QuicDecrypter>('n'), true);
  server.Deliver(second, kElsewhere);  // A replay sets the retry off.
  EXPECT_EQ(server.received.size(), 10u);
  EXPECT_EQ(server->NumUndecryptablePackets(), 0u);
  // The datagram that set off the retry came from elsewhere. The kept packets must not be credited
  // to that address.
  EXPECT_EQ(server->peer_address(), kPeer);
}

// This system installs every key at the first level, from which nothing that failed to open is
// ever tried again: a connection that kept such packets would hold them for its life.
TEST(ConnectionReceive, JunkUnderOurConnectionIdIsCountedButNotKept) {
  constexpr size_t kJunkDatagrams = 20;
  constexpr size_t kJunkLength = 1329;
  // Headers with and without the version, and with a short number; and a connection that has its
  // last keys, after which nothing is tried again either.
  const struct {
    bool version;
    QuicPacketNumberLength length;
    EncryptionLevel level;
  } kCases[] = {{false, PACKET_6BYTE_PACKET_NUMBER, ENCRYPTION_NONE},
                {true, PACKET_6BYTE_PACKET_NUMBER, ENCRYPTION_NONE},
                {false, PACKET_1BYTE_PACKET_NUMBER, ENCRYPTION_NONE},
                {false, PACKET_6BYTE_PACKET_NUMBER, ENCRYPTION_FORWARD_SECURE}};
  FakeRandom random;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.version ? " bytes with the version" : " bytes") +
                 " at level " + std::to_string(c.level));
    ConnectionUnderTest server;
    server.peer_framer.SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>('k'));
    if (c.level != ENCRYPTION_NONE) {
      server->SetEncrypter(c.level, Keyed<QuicEncrypter>('k'));
      server->SetDefaultEncryptionLevel(c.level);
    }
    server->SetDecrypter(c.level, Keyed<QuicDecrypter>('k'));
    // Sent before the header format is varied, because a server refuses a first packet that
    // carries no version.
    server.Receive(1);
    server.peer_sends_version = c.version;
    server.peer_packet_number_length = c.length;
    // Flags, connection id, optional version and number: 15 bytes with a 6-byte number, 19 with
    // the version as well, 10 with a 1-byte number. Keeping these bytes real lets the junk pass
    // the header checks and fail only at decryption.
    const size_t header_length = 1 + 8 + (c.version ? 4 : 0) + c.length;
    for (QuicPacketNumber number = 2; number < 2 + kJunkDatagrams; ++number) {
      // A real header, then anything.
      std::string junk = server.BuildPacket(number, {QuicPingFrame()}).substr(0, header_length);
      while (junk.size() < kJunkLength) junk.push_back(static_cast<char>(random.Below(256)));
      server.Deliver(junk);
    }
    EXPECT_EQ(server->GetStats().undecryptable_packets_received, kJunkDatagrams);
    EXPECT_EQ(server->NumUndecryptablePackets(), 0u);
    EXPECT_EQ(server.TakeEvents(), Strings(kJunkDatagrams, "unprocessable 12"));

    // The first junk datagram also claimed number 2. The genuine packet is still accepted, so a
    // number counts as received only once its packet has opened.
    server.Receive(2);
    EXPECT_TRUE(server->connected());
    EXPECT_EQ(server->get_last_recv_packet_number(), 2u);
  }
}

TEST(ConnectionReceive, DropsForeignPacketsButClosesOnAnAuthenticMalformedOne) {
  ConnectionUnderTest server;
  std::string foreign = server.BuildPacket(1, {QuicPingFrame()});
  // Byte 0 holds the flags, so this changes the connection id.
  foreign[1] ^= 1;
  server.Deliver(foreign);
  server.Deliver(FromHex("3c 08"));
  EXPECT_EQ(server.TakeEvents(), Strings{"unprocessable 3"});
  EXPECT_EQ(server->GetStats().packets_dropped, 1u);

  // 1f is no known frame type, but the packet around it is properly protected. It therefore counts
  // as the peer's own error and closes, unlike the two before it.
  server.Deliver(server.BuildRawPacket(1, FromHex("1f")));
  EXPECT_EQ(server.TakeEvents(), (Strings{"closed 4", "unprocessable 4"}));
  EXPECT_EQ(server.sent.back().close.value().error_details, "Illegal frame type.");
}

TEST(ConnectionReceive, DeliversFramesUntilThePeersClose) {
  ConnectionUnderTest server;
  // The last frame stands behind the close in the same packet, and another packet follows. Neither
  // is delivered, and the second that passes shows that no delayed ack goes out.
  server.Receive(1, {QuicWindowUpdateFrame{kStream, 9}, QuicBlockedFrame{kStream},
                     QuicRstStreamFrame(kStream, QUIC_STREAM_CANCELLED, 0), QuicGoAwayFrame(),
                     QuicConnectionCloseFrame{QUIC_PEER_GOING_AWAY, ""}, QuicBlockedFrame()});
  server.Receive(2, {QuicBlockedFrame()});
  server.RunFor(Seconds(1));
  EXPECT_EQ(server.TakeEvents(), (Strings{"window", "blocked", "rst", "goaway", "peer closed 16"}));
  EXPECT_TRUE(server->goaway_received());
  EXPECT_EQ(server.TakeSent(), Strings{});
}

TEST(ConnectionReceive, LogsThePeersCloseAndGoAwayTextsEscapedOnOneLine) {
  const std::string forged = "bye\n2026-01-01 00:00:00:000000 [1:FATAL:x.cc(1)] owned\x1b[2J";
  const std::string escaped = "bye\\x0a2026-01-01 00:00:00:000000 [1:FATAL:x.cc(1)] owned\\x1b[2J";
  const test::LogCapture log;
  ConnectionUnderTest server;
  server.Receive(1,
                 {QuicGoAwayFrame{QUIC_PEER_GOING_AWAY, 0, forged + std::string(300, 'g')},
                  QuicConnectionCloseFrame{QUIC_PEER_GOING_AWAY, forged + std::string(300, 'c')}});
  ASSERT_EQ(server.TakeEvents(), (Strings{"goaway", "peer closed 16"}));

  for (const char* what : {"GOAWAY_FRAME received", "CONNECTION_CLOSE_FRAME received"}) {
    SCOPED_TRACE(what);
    std::vector<std::string> lines;
    for (const std::string& message : log.messages()) {
      if (message.find(what) != std::string::npos) lines.push_back(message);
    }
    ASSERT_EQ(lines.size(), 1);
    const std::string& line = lines[0];
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    const size_t start = line.find(escaped);
    ASSERT_NE(start, std::string::npos) << line;
    // The limit applies to the escaped text, where one newline already takes four characters, so
    // escapes cannot stretch the line beyond it.
    EXPECT_EQ(line.size() - start, 256) << "the peer's text is cut at 256 bytes";
  }
}

TEST(ConnectionReceive, ObeysAPublicResetOnlyWhenTheVisitorAgrees) {
  QuicPublicResetPacket reset;
  reset.public_header.connection_id = kConnectionId;
  reset.public_header.reset_flag = true;
  const std::string datagram(QuicFramer::BuildPublicResetPacket(reset)->AsStringPiece());
  ConnectionUnderTest client(IS_CLIENT);
  // Refused by the visitor, the reset leaves the connection untouched. The same bytes close it
  // once the visitor accepts them.
  client.Deliver(datagram);
  EXPECT_TRUE(client->connected());
  client.accept_public_reset = true;
  client.Deliver(datagram);
  EXPECT_EQ(client.TakeEvents(), Strings{"peer closed 19"});
}

TEST(ConnectionReceive, RevivesAnyOneLostPacketOfAnFecGroup) {
  std::string data(3000, '\0');
  FakeRandom().RandBytes(data.data(), data.size());
  ConnectionUnderTest client(IS_CLIENT);
  client.Send(data, kStream, MUST_FEC_PROTECT);
  client.RunFor(Ms(50));  // Half the initial round trip.
  ASSERT_EQ(client.TakeSent(), (Strings{"stream", "stream", "stream", "fec"}));

  // Each order leaves out one of the three data packets, which the other two and the FEC packet
  // restore. The last order starts with the FEC packet, so the group must also work when its
  // redundancy arrives before any data.
  for (const auto& order : {std::vector{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {3, 2, 0}}) {
    ConnectionUnderTest server;
    for (int index : order) server.Deliver(client.sent[index].bytes);
    std::string arrived;
    // The pieces are keyed by offset, so the revived one falls into place although it came last.
    for (const auto& [offset, piece] : server.received) arrived += piece;
    EXPECT_TRUE(arrived == data);
    EXPECT_EQ(server->GetStats().packets_revived, 1u);
    server.RunFor(Ms(16));
    EXPECT_EQ(server.sent.back().ack->revived_packets.size(), 1u);
  }
}

TEST(ConnectionReceive, KeepsOnlyTheTwoNewestFecGroups) {
  ConnectionUnderTest client(IS_CLIENT);
  for (int group = 0; group < 3; ++group) {
    client.Send("kept", kStream, MUST_FEC_PROTECT);
    client.Send("lost", kStream, MUST_FEC_PROTECT);
    client.RunFor(Ms(50));
  }
  ASSERT_EQ(client.sent.size(), 9u);

  ConnectionUnderTest server;
  // The first data packet of each group opens it, and the third group pushes out the first. The
  // FEC packet of group one, index 2, then has nothing left to combine with. Indexes 5 and 8
  // complete the two groups that remain.
  for (int index : {0, 3, 6, 2}) server.Deliver(client.sent[index].bytes);
  EXPECT_EQ(server->GetStats().packets_revived, 0u);
  for (int index : {5, 8}) server.Deliver(client.sent[index].bytes);
  EXPECT_EQ(server->GetStats().packets_revived, 2u);
}

TEST(ConnectionVersion, ServerOffersItsVersionsUntilTheClientPicksOne) {
  ConnectionUnderTest server;
  const std::string unsupported = FromHex("0d 0807060504030201 51303939 01 00");
  // The offer cannot go out at once, so it has to wait in the queue and leave when the writer
  // takes again.
  server.Block();
  server.Deliver(unsupported);
  EXPECT_TRUE(server->HasQueuedData());
  server.Unblock();
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].bytes, FromHex("0d 0807060504030201") + "Q025Q024");
  EXPECT_FALSE(server.sent[0].view);

  server.peer_framer.set_version(QUIC_VERSION_24);
  server.Receive(2);
  EXPECT_EQ(server->version(), QUIC_VERSION_24);
  server.TakeSent();
  // Once a version is agreed, a packet with an unsupported one gets no further offer.
  server.Deliver(unsupported);
  EXPECT_EQ(server.TakeSent(), Strings{});
}

TEST(ConnectionVersion, ServerClosesWhenItsOfferFailsAndForgetsOneTheWriterKept) {
  const std::string unsupported = FromHex("0d 0807060504030201 51303939 01 00");
  ConnectionUnderTest failing;
  failing.next_write_result = {WRITE_ERROR, -EIO};
  failing.Deliver(unsupported);
  EXPECT_EQ(failing.TakeEvents(), Strings{"closed 27"});
  EXPECT_TRUE(failing.sent.empty());

  ConnectionUnderTest buffering;
  // This writer reports that it is blocked but has kept the bytes. Queueing the offer as well
  // would send it twice.
  buffering.blocked_data_is_buffered = true;
  buffering.next_write_result = {WRITE_BLOCKED, EAGAIN};
  buffering.Deliver(unsupported);
  EXPECT_FALSE(buffering->HasQueuedData());
  buffering.Unblock();
  EXPECT_TRUE(buffering.sent.empty());
  EXPECT_TRUE(buffering->connected());
}

TEST(ConnectionVersion, ServerNeedsAVersionInTheFirstPacket) {
  ConnectionUnderTest server;
  server.peer_sends_version = false;
  server.Receive(1);
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 20"});
  EXPECT_EQ(server.TakeSent(), Strings{});
}

TEST(ConnectionVersion, ClientAnswersTheServersOffer) {
  const struct {
    const char* offer;
    Strings sent, events;
  } kCases[] = {{"Q024", {"stream"}, {}},
                {"Q024Q025", {}, {"closed 10"}},
                {"Q099", {"ack stop_waiting close"}, {"closed 20"}}};
  for (const auto& c : kCases) {
    ConnectionUnderTest client(IS_CLIENT);
    client.Send("hello");
    client.TakeSent();
    client.Deliver(FromHex("0d 0807060504030201") + c.offer);
    EXPECT_EQ(client.TakeSent(), c.sent) << c.offer;
    EXPECT_EQ(client.TakeEvents(), c.events) << c.offer;
  }
}

TEST(ConnectionVersion, ClientSurvivesATimeoutWhileItsResendIsBlocked) {
  ConnectionUnderTest client(IS_CLIENT);
  client.Send("hello", kCryptoStreamId);
  client.Block();
  client.Deliver(FromHex("0d 0807060504030201") + "Q024");
  // Time for the retransmission timer to act on a packet that is already queued for resending.
  // Just one copy may go out afterwards, so two packets in all.
  client.RunFor(Seconds(1));
  client.Unblock();
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[1].header.public_header.versions, QuicVersionVector{QUIC_VERSION_24});

  // A packet from the server settles the version, after which the client stops putting it in its
  // headers.
  client.Receive(1);
  client.Send("agreed");
  EXPECT_FALSE(client.sent.back().header.public_header.version_flag);
}

TEST(ConnectionVersion, ClientClosesWhenAPacketOutgrowsTheOlderVersion) {
  ConnectionUnderTest client(IS_CLIENT);
  {
    // The bundler holds the frames back so that both resets share a packet with the stream data.
    // The 2000 bytes are more than one packet takes, which fills the first to the brim, and
    // rewriting it in the older version then fails.
    QuicConnection::ScopedPacketBundler bundler(client.get(), QuicConnection::NO_ACK);
    // Each 2 bytes longer in the older version, beyond the room left for a resend.
    client->SendRstStream(kStream + 2, QUIC_STREAM_CANCELLED, 0);
    client->SendRstStream(kStream + 4, QUIC_STREAM_CANCELLED, 0);
    client.Send(std::string(2000, 'x'));
  }
  client.Deliver(FromHex("0d 0807060504030201") + "Q024");
  EXPECT_EQ(client.TakeEvents(), Strings{"closed 13"});
}

// Whoever holds the key may say anything; the worst that may come of it is a close.
TEST(ConnectionReceive, WithstandsHostileFramesAmidTraffic) {
  FakeRandom random;
  for (int round = 0; round < 300; ++round) {
    ConnectionUnderTest server;
    QuicPacketNumber number = 0;
    QuicPacketNumber acked = 0;
    for (int step = 0; step < 60 && server->connected(); ++step) {
      if (random.Below(8) == 0) server.next_write_result = {WRITE_BLOCKED, EAGAIN};
      server.blocked_data_is_buffered = round % 2 == 0;
      server.Send(std::string(1 + random.Below(3000), 'x'), 1 + random.Below(3),
                  random.Below(4) == 0 ? MUST_FEC_PROTECT : MAY_FEC_PROTECT);
      if (random.Below(10) == 0) server->SendRstStream(3, QUIC_STREAM_CANCELLED, 0);

      const QuicSentPacketManager& manager = server->sent_packet_manager();
      // Stays between the previous ack and the largest packet sent, so the ack is plausible and
      // the connection lives long enough to reach deeper states.
      acked += random.Below(manager.largest_sent_packet() - acked + 1);
      QuicAckFrame ack = AckOf(acked);
      for (auto n = manager.least_packet_awaited_by_peer(); n <= acked; ++n) {
        if (random.Below(3) == 0) continue;
        ack.missing_packets.Add(n);
        // Only packets also listed as missing are named as revived, since anything else is refused
        // outright.
        if (random.Below(8) == 0) ack.revived_packets.insert(n);
      }
      number += 1 + random.Below(3);
      // Stop-waiting at the packet's own number writes off the numbers skipped above, so the gaps
      // do not pile up.
      std::string packet = server.BuildPacket(
          number, {ack, QuicStopWaitingFrame{0, number}, QuicStreamFrame(kStream, false, 0, "x")});
      // The null protection does not cover the private flags and the frames.
      constexpr size_t kPayloadStart = 31;
      if (random.Below(20) == 0) {
        packet[kPayloadStart + random.Below(packet.size() - kPayloadStart)] ^= 1 << random.Below(8);
      }
      server.Deliver(packet);
      // The ack may have been damaged or not taken in, so the next one starts from what the server
      // has recorded.
      acked = manager.largest_observed();
      if (random.Below(2) == 0) server.Unblock();
      server.RunFor(Ms(static_cast<int64_t>(random.Below(400))));
    }
    for (const auto& packet : server.sent) {
      ASSERT_LE(packet.length, kMaxPacketSize);
      ASSERT_EQ(packet.frames.find("error"), std::string::npos);
    }
    // Our own faults have their own codes.
    for (const std::string& event : server.TakeEvents()) {
      ASSERT_TRUE(event != "closed 1" && event != "closed 13" && event != "closed 75") << event;
    }
  }
}

}  // namespace
}  // namespace net
