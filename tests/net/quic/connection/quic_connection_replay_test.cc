// Copies of a peer's packets, sent again later by whoever captured them.

#include <gtest/gtest.h>

#include <functional>

#include "connection_under_test.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/framing/quic_fec_group.h"

namespace net {
namespace {

using namespace test;

constexpr IPEndPoint kElsewhere({127, 0, 0, 9}, 9);
constexpr QuicPacketCount kCaptured = 5000;
constexpr QuicPacketCount kLater = 300;

template <typename Crypter>
std::unique_ptr<Crypter> Keyed(QuicTag algorithm) {
  auto crypter = Crypter::Create(algorithm);
  EXPECT_TRUE(crypter->SetKey(std::string(16, 'k')) && crypter->SetNoncePrefix("Wk7m"));
  return crypter;
}

// The peer protects its packets with `algorithm`; ours stay readable for the test.
void KeyPeerPackets(ConnectionUnderTest& connection, QuicTag algorithm) {
  connection.peer_framer.SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>(algorithm));
  connection->SetDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(algorithm));
}

std::string Chunk(QuicPacketNumber number) { return "d" + std::to_string(number) + ";"; }

// A peer's packet with the next piece of its stream, freeing our record of what it sent before.
class StreamingPeer {
 public:
  explicit StreamingPeer(ConnectionUnderTest& connection) : connection_(connection) {}

  std::string Next() {
    ++number_;
    const std::string chunk = Chunk(number_);
    QuicStopWaitingFrame stop_waiting;
    stop_waiting.least_unacked = number_;
    const std::string datagram = connection_.BuildPacket(
        number_, {stop_waiting, QuicStreamFrame(kStream, false, offset_, chunk)});
    offset_ += chunk.size();
    sent_ += chunk;
    return datagram;
  }

  QuicPacketNumber number() const { return number_; }
  const std::string& sent() const { return sent_; }

 private:
  ConnectionUnderTest& connection_;
  QuicPacketNumber number_ = 0;
  QuicStreamOffset offset_ = 0;
  std::string sent_;
};

std::string Joined(const std::map<QuicStreamOffset, std::string>& received) {
  std::string data;
  for (const auto& [offset, piece] : received) {
    if (offset != data.size()) return data + "<gap at " + std::to_string(offset) + ">";
    data += piece;
  }
  return data;
}

struct Capture {
  QuicPacketCount total = 0;
  std::unique_ptr<ConnectionUnderTest> server;
  std::unique_ptr<StreamingPeer> peer;
  std::vector<std::string> datagrams;
  QuicConnectionStats before;
};

// A peer streams `total` packets, of which the first `captured` are captured; the first `named`
// name the version. The server's idle deadline is 30 s, and 20 s have passed since the last packet.
Capture StreamAndCapture(QuicTag algorithm, QuicPacketNumberLength length,
                         QuicPacketCount captured = kCaptured,
                         QuicPacketCount total = kCaptured + kLater, QuicPacketCount named = 1) {
  Capture capture;
  capture.total = total;
  capture.server = std::make_unique<ConnectionUnderTest>();
  ConnectionUnderTest& server = *capture.server;
  KeyPeerPackets(server, algorithm);
  server.peer_packet_number_length = length;
  capture.peer = std::make_unique<StreamingPeer>(server);
  for (QuicPacketCount i = 0; i < total; ++i) {
    const std::string datagram = capture.peer->Next();
    if (i < captured) capture.datagrams.push_back(datagram);
    server.Deliver(datagram);
    server.peer_sends_version = i + 1 < named;
  }
  EXPECT_TRUE(server->connected());
  server->SetNetworkTimeoutCloseAction(false);
  server->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(30));
  server.RunFor(Seconds(20));
  server.TakeEvents();
  capture.before = server->GetStats();
  return capture;
}

// What a replay must not have moved: the idle deadline, the base of the peer's numbers, what we
// acknowledge, the peer's address and its data.
void ExpectUntouched(Capture& capture) {
  ConnectionUnderTest& server = *capture.server;
  EXPECT_TRUE(server->connected());
  EXPECT_EQ(server->peer_address(), kPeer);
  EXPECT_EQ(server->get_last_recv_packet_number(), capture.total);
  EXPECT_TRUE(Joined(server.received) == capture.peer->sent());
  for (const std::string& event : server.TakeEvents()) {
    EXPECT_EQ(event, "unprocessable " + std::to_string(QUIC_DECRYPTION_FAILURE));
  }
  server.RunFor(Seconds(11));
  EXPECT_EQ(server.TakeEvents(), Strings{"timeout 25"});

  server.Deliver(capture.peer->Next());
  server.RunFor(Ms(100));
  EXPECT_TRUE(Joined(server.received) == capture.peer->sent());
  EXPECT_EQ(server->peer_address(), kPeer);
  const QuicAckFrame ack = server.sent.back().ack.value();
  EXPECT_EQ(ack.largest_observed, capture.total + 1);
  EXPECT_TRUE(ack.missing_packets.Empty());
  EXPECT_EQ(server->NumUndecryptablePackets(), 0u);
}

// With a whole number a copy reads as the packet it is, and is dropped as a duplicate or an old
// packet. This system writes whole numbers under SM4; under AES a misread number fails the tag.
TEST(ConnectionReplay, CopiesOfAPeersPacketsSentAgainLaterLeaveTheConnectionAsItWas) {
  const ProtectedNumbers kCases[] = {{kSM4G, PACKET_4BYTE_PACKET_NUMBER},
                                     {kAESG, PACKET_4BYTE_PACKET_NUMBER},
                                     {kAESG, PACKET_1BYTE_PACKET_NUMBER}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.algorithm == kSM4G ? "SM4 " : "AES ") + std::to_string(c.length) +
                 " bytes");
    Capture capture = StreamAndCapture(c.algorithm, c.length);
    for (const IPEndPoint& source : {kPeer, kElsewhere}) {
      for (const std::string& datagram : capture.datagrams)
        capture.server->Deliver(datagram, source);
    }
    const QuicConnectionStats& after = (*capture.server)->GetStats();
    const uint64_t undecryptable =
        after.undecryptable_packets_received - capture.before.undecryptable_packets_received;
    const uint64_t dropped = after.packets_dropped - capture.before.packets_dropped;
    EXPECT_EQ(undecryptable + dropped, 2 * kCaptured);
    if (c.length == PACKET_4BYTE_PACKET_NUMBER) {
      EXPECT_EQ(undecryptable, 0u);
    }
    ExpectUntouched(capture);
  }
}

// Under SM4 the tag leaves out the packet number: a copy of a packet with a one-byte number, once
// that byte stands for a later number, passes the tag and opens to garbage. Such a packet is
// parsed once without effect, each frame judged as the session would judge it, and dropped as a
// packet that does not decrypt unless all of it would be taken.
TEST(ConnectionReplay, CopiesThatOpenToGarbageAreDroppedWithoutEffect) {
  Capture capture = StreamAndCapture(kSM4G, PACKET_1BYTE_PACKET_NUMBER);
  ConnectionUnderTest& server = *capture.server;
  // A session whose only stream is the peer's, which may open no other, with a window of 64 KiB.
  server.would_accept_stream_frame = [](const QuicStreamFrame& frame) {
    return frame.stream_id == kStream && !frame.fin && frame.offset + frame.data.size() <= 65536;
  };
  for (const IPEndPoint& source : {kPeer, kElsewhere}) {
    for (const std::string& datagram : capture.datagrams) server.Deliver(datagram, source);
  }
  const QuicConnectionStats& after = server->GetStats();
  const uint64_t undecryptable =
      after.undecryptable_packets_received - capture.before.undecryptable_packets_received;
  const uint64_t dropped = after.packets_dropped - capture.before.packets_dropped;
  // About half read as numbers above the last one and open to garbage; the rest are duplicates.
  EXPECT_GT(undecryptable, kCaptured / 2);
  EXPECT_EQ(undecryptable + dropped, 2 * kCaptured);
  ExpectUntouched(capture);
}

// A copy of one of the first packets, sent again once the connection is far on, is no longer in
// the window of numbers. It is dropped; only a new hello, from a peer that restarted with a lower
// hop, closes the connection so that the peer can come back.
TEST(ConnectionReplay, OldPacketsSentAgainFarBehindAreDroppedAndOnlyANewHelloCloses) {
  for (const QuicTag algorithm : {kSM4G, kAESG}) {
    SCOPED_TRACE(algorithm == kSM4G ? "SM4" : "AES");
    Capture capture = StreamAndCapture(algorithm, PACKET_4BYTE_PACKET_NUMBER, 2, 10'002);
    ConnectionUnderTest& server = *capture.server;
    ASSERT_EQ(capture.datagrams[0][0] & PACKET_PUBLIC_FLAGS_VERSION, PACKET_PUBLIC_FLAGS_VERSION);
    for (const IPEndPoint& source : {kPeer, kElsewhere}) {
      for (const std::string& datagram : capture.datagrams) server.Deliver(datagram, source);
    }
    EXPECT_EQ(server->GetStats().packets_dropped, capture.before.packets_dropped + 4);
    ExpectUntouched(capture);

    server.peer_sends_version = true;
    server.Receive(3);
    EXPECT_EQ(server.TakeEvents(), Strings{"closed 3"});
    EXPECT_EQ(server.sent.back().close.value().error_details, "packet number out of bounds");
  }
}

// A peer names the version until it hears from us, which may take a few packets. A copy of any of
// the last 16 that did is known as such; one older than those stands for a new hello.
TEST(ConnectionReplay, CopiesOfEachOfTheLastSixteenPacketsThatNamedTheVersionAreDropped) {
  constexpr QuicPacketCount kNamed = 17;
  Capture capture =
      StreamAndCapture(kAESG, PACKET_4BYTE_PACKET_NUMBER, kNamed, 10'000 + kNamed, kNamed);
  ConnectionUnderTest& server = *capture.server;
  for (QuicPacketCount i = 0; i < kNamed; ++i) {
    ASSERT_NE(capture.datagrams[i][0] & PACKET_PUBLIC_FLAGS_VERSION, 0) << i;
  }
  for (QuicPacketCount i = kNamed; i-- > 1;) server.Deliver(capture.datagrams[i]);
  EXPECT_EQ(server->GetStats().packets_dropped, capture.before.packets_dropped + kNamed - 1);
  ExpectUntouched(capture);

  server.Deliver(capture.datagrams[0]);
  EXPECT_EQ(server.TakeEvents(), Strings{"closed 3"});
}

// Before it has heard from the server at its new numbering, a client that finds the answer far
// lower closes, as a server that answers from a lower hop needs; after that, it drops such a
// packet.
TEST(ConnectionReplay, AFarLowerPacketClosesOnlyAConnectionThatHasHadNothingAtItsNumbering) {
  for (const bool heard : {false, true}) {
    SCOPED_TRACE(heard);
    ConnectionUnderTest client(IS_CLIENT);
    client->reset_recv_packet_number(400'000);
    if (heard) client.Receive(400'001);
    client.Receive(200'005);
    EXPECT_EQ(client.TakeEvents(), heard ? Strings{} : Strings{"closed 3"});
    EXPECT_EQ(client->connected(), heard);
  }
}

constexpr QuicPacketNumber kGatewayNumbering = 400'000;

// The seconds of two minutes at which a client with open streams pings its gateway, which answers
// each ping; `copy`, when set, is a datagram that arrives every 10 s. The client's idle deadline is
// 30 s, so it lives only as long as its pings are answered.
std::vector<int64_t> PingsOfAClient(std::function<std::string(ConnectionUnderTest&)> copy) {
  ConnectionUnderTest client(IS_CLIENT);
  client.has_open_streams = true;
  client->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(30));
  client->reset_recv_packet_number(kGatewayNumbering);
  QuicPacketNumber gateway = kGatewayNumbering;
  client.Receive(++gateway, {QuicPingFrame()});
  const std::string copied = copy ? copy(client) : std::string();

  std::vector<int64_t> pings;
  for (int64_t second = 1; second <= 120 && client->connected(); ++second) {
    client.RunFor(Seconds(1));
    for (const std::string& frames : client.TakeSent()) {
      if (frames.find("ping") == std::string::npos) continue;
      pings.push_back(second);
      client.Receive(++gateway, {AckOf(client.sent.back().number())});
    }
    if (!copied.empty() && second % 10 == 0) client.Deliver(copied, kElsewhere);
  }
  for (const std::string& event : client.TakeEvents()) {
    EXPECT_EQ(event.find("closed"), std::string::npos) << event;
  }
  return pings;
}

// Whoever captured one datagram of the gateway's, or makes up one of another connection id, could
// otherwise silence a device's keep-alive with it: the device would stop pinging and idle out.
TEST(ConnectionReplay, CopiesOfAGatewayPacketEveryTenSecondsLeaveTheClientsPingsAsTheyWere) {
  const std::vector<int64_t> kEveryFifteenSeconds = {15, 30, 45, 60, 75, 90, 105, 120};
  ASSERT_EQ(PingsOfAClient(nullptr), kEveryFifteenSeconds);

  const struct {
    const char* copy;
    std::function<std::string(ConnectionUnderTest&)> make;
  } kCases[] = {
      {"a duplicate",
       [](ConnectionUnderTest& client) {
         return client.BuildPacket(kGatewayNumbering + 1, {QuicPingFrame()});
       }},
      {"one far below",
       [](ConnectionUnderTest& client) { return client.BuildPacket(7, {QuicPingFrame()}); }},
      {"a hop",
       [](ConnectionUnderTest& client) {
         return client.BuildPacket(kGatewayNumbering + kPacketNumberHopSize + 1, {QuicPingFrame()});
       }},
      {"a duplicate with the version",
       [](ConnectionUnderTest& client) {
         client.peer_sends_version = true;
         std::string datagram = client.BuildPacket(kGatewayNumbering + 1, {QuicPingFrame()});
         client.peer_sends_version = false;
         return datagram;
       }},
      {"a duplicate with a one-byte number",
       [](ConnectionUnderTest& client) {
         client.peer_packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
         std::string datagram = client.BuildPacket(kGatewayNumbering + 1, {QuicPingFrame()});
         client.peer_packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
         return datagram;
       }},
      {"another connection id",
       [](ConnectionUnderTest& client) {
         std::string datagram = client.BuildPacket(kGatewayNumbering + 2, {QuicPingFrame()});
         datagram[1] ^= 1;
         return datagram;
       }},
      {"junk under our connection id",
       [](ConnectionUnderTest& client) {
         KeyPeerPackets(client, kAESG);
         std::string datagram = client.BuildPacket(kGatewayNumbering + 2, {QuicPingFrame()});
         datagram.back() ^= 1;
         return datagram;
       }},
      {"a public reset that the owner ignores",
       [](ConnectionUnderTest&) {
         QuicPublicResetPacket reset;
         reset.public_header.connection_id = kConnectionId;
         reset.public_header.reset_flag = true;
         return std::string(QuicFramer::BuildPublicResetPacket(reset)->AsStringPiece());
       }},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PingsOfAClient(c.make), kEveryFifteenSeconds) << c.copy;
  }
}

// A packet that redundancy revives is judged, like one that arrives, before anything of it is
// taken: its number, for one, stays out of what the connection last accepted.
TEST(ConnectionReplay, ARevivedPacketThatWouldBeRefusedMovesNothing) {
  ConnectionUnderTest server;
  KeyPeerPackets(server, kSM4G);
  server.peer_packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  constexpr QuicStreamId kRefused = kStream + 2;
  server.would_accept_stream_frame = [](const QuicStreamFrame& frame) {
    return frame.stream_id != kRefused;
  };
  // Packets 1 and 2 of group 1, the second lost, and the group's redundancy in packet 3.
  QuicFecGroup parity;
  std::vector<std::string> protected_packets;
  for (const QuicPacketNumber number : {1, 2}) {
    QuicPacketHeader header = server.PeerHeader(number);
    header.is_in_fec_group = IN_FEC_GROUP;
    header.fec_group = 1;
    const QuicStreamFrame frame(number == 1 ? kStream : kRefused, false, 0, "data");
    const QuicFrame frames[] = {QuicFrame(&frame)};
    char buffer[kMaxPacketSize];
    std::optional<QuicPacketView> view;
    const QuicPacket packet =
        server.peer_framer.BuildDataPacket(header, frames, buffer, sizeof(buffer), &view).value();
    ASSERT_TRUE(parity.Update(ENCRYPTION_NONE, header, packet.FecProtectedData()));
    protected_packets.push_back(server.Protect(number, packet));
    server.peer_sends_version = false;
  }
  QuicPacketHeader header = server.PeerHeader(3);
  header.fec_flag = true;
  header.is_in_fec_group = IN_FEC_GROUP;
  header.fec_group = 1;
  const QuicPacket fec =
      server.peer_framer.BuildFecPacket(header, {1, parity.payload_parity()}).value();

  server.Deliver(protected_packets[0]);
  server.Deliver(server.Protect(3, fec));
  EXPECT_EQ(server->GetStats().packets_revived, 1u);
  EXPECT_EQ(server->get_last_recv_packet_number(), 3u);
  EXPECT_TRUE(Joined(server.received) == "data");
  EXPECT_TRUE(server->connected());
}

}  // namespace
}  // namespace net
