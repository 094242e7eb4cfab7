// The retransmission timer of a fresh connection whose first data, or the ack of it, is lost
// while neither end has anything new to send: only a timer can bring the data across.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "connection_under_test.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "packet_parser.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::SimulatedLink;
using test::Strings;
using test::TestSession;

constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kData = "the first round of a device that has just come back";

Perspective PeerOf(Perspective perspective) {
  return perspective == IS_CLIENT ? IS_SERVER : IS_CLIENT;
}

// What the path does to each packet, from what it has seen so far.
struct PathRule {
  // Packets of the sender's hello to be lost, as while its peer was away.
  int hello_losses = 0;
  // Packets of the sender that carry the data, to be lost before one passes.
  int data_losses = 0;
  // Packets of the receiver to be lost from the start on.
  int receiver_losses = 0;
  // Whether the sender counts the handshake as confirmed before its data goes.
  bool sender_confirms = true;
};

// Two ends that exchange hellos and then one short write, under the null protection so that the
// path can tell what each packet carries. The sender watches its own timer after every step.
class FirstData {
 public:
  FirstData(Perspective sender, const PathRule& rule)
      : sender_(sender),
        rule_(rule),
        sent_packets_(sender),
        client_(link_.CreateConnection(IS_CLIENT)),
        server_(link_.CreateConnection(IS_SERVER)) {
    for (TestSession* session : {&client_, &server_}) session->UseKey(kNULN, kKey);
    link_.set_filter([this](Perspective from, std::string& datagram) {
      if (from != sender_) return !sender_hello_sent_ || receiver_lost_++ >= rule_.receiver_losses;
      const test::ParsedPacket packet = sent_packets_.Parse(datagram);
      if (packet.stream_data.find(kData) == std::string::npos) {
        const bool hello = !data_written_ && packet.frames.find("stream") != std::string::npos;
        return !hello || hello_lost_++ >= rule_.hello_losses;
      }
      ++data_packets_;
      return data_lost_++ >= rule_.data_losses;
    });
    // The server answers only once the client's hello has settled the version.
    CryptoHandshakeMessage client_hello;
    client_hello.set_tag(kCHLO);
    sender_hello_sent_ = sender_ == IS_CLIENT;
    client_.GetCryptoStream()->SendHandshakeMessage(client_hello);
    EXPECT_TRUE(Run([&] { return !server_.messages.empty(); }));
    CryptoHandshakeMessage server_hello;
    server_hello.set_tag(kSHLO);
    sender_hello_sent_ = true;
    server_.GetCryptoStream()->SendHandshakeMessage(server_hello);
    EXPECT_TRUE(Run([&] { return !client_.messages.empty(); }));
    for (Perspective end : {IS_CLIENT, IS_SERVER}) {
      if (end != sender_ || rule_.sender_confirms) session(end).connection()->OnHandshakeComplete();
    }
  }

  void Send() {
    data_written_ = true;
    stream_ = session(sender_).CreateOutgoingDynamicStream()->id();
    session(sender_).stream(stream_)->WriteOrBufferData(kData, /*fin=*/false, nullptr);
  }

  // Runs the link, and checks after every step that unacknowledged data leaves an alarm set.
  bool Run(const std::function<bool()>& done) {
    return link_.RunUntil(
        [&] {
          CheckTheTimer();
          return done();
        },
        QuicTime::Delta::FromSeconds(60));
  }

  bool ArrivedAndAcknowledged() {
    const test::TestStream* far = session(PeerOf(sender_)).stream(stream_);
    return far != nullptr && far->received == kData && !manager().HasInFlightPackets();
  }

  const QuicSentPacketManager& manager() {
    return session(sender_).connection()->sent_packet_manager();
  }
  TestSession& session(Perspective end) { return end == IS_CLIENT ? client_ : server_; }
  int data_packets() const { return data_packets_; }
  int hello_packets() const { return hello_lost_; }
  // How often the sender had packets in flight and neither an alarm nor anything to write.
  int unguarded_steps() const { return unguarded_steps_; }

 private:
  void CheckTheTimer() {
    const QuicSentPacketManager& sending = manager();
    if (sending.HasInFlightPackets() && !sending.GetRetransmissionTime().IsInitialized() &&
        !sending.HasPendingRetransmissions()) {
      ++unguarded_steps_;
    }
  }

  const Perspective sender_;
  const PathRule rule_;
  test::PacketParser sent_packets_;
  SimulatedLink link_;
  TestSession client_;
  TestSession server_;
  QuicStreamId stream_ = 0;
  // The receiver's losses begin once the sender's hello is on its way.
  bool sender_hello_sent_ = false;
  bool data_written_ = false;
  int hello_lost_ = 0;
  int data_lost_ = 0;
  int receiver_lost_ = 0;
  int data_packets_ = 0;
  int unguarded_steps_ = 0;
};

// Lost at the moments where a time-out's allowance can go unused: the first data after the
// handshake, while the handshake's packets are unacknowledged, or before the handshake is
// confirmed; the data itself or only the ack that would end it. One loss is mended by a tail-loss
// probe, three need a time-out.
TEST(FirstData, DataLostRightAfterTheHandshakeIsResentByATimerAndArrives) {
  const struct {
    const char* name;
    PathRule rule;
  } kCases[] = {
      {"first data lost once", {.data_losses = 1}},
      {"first data lost three times", {.data_losses = 3}},
      {"the acks of the first data lost", {.receiver_losses = 3}},
      {"the handshake unacknowledged when the data goes", {.data_losses = 1, .receiver_losses = 2}},
      {"the handshake and the first data unacknowledged for long",
       {.data_losses = 4, .receiver_losses = 6}},
      {"the handshake unconfirmed when the data goes",
       {.data_losses = 2, .sender_confirms = false}},
  };
  for (const Perspective sender : {IS_CLIENT, IS_SERVER}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << (sender == IS_CLIENT ? "client" : "server") << ": " << c.name);
      FirstData transfer(sender, c.rule);
      transfer.Send();
      EXPECT_TRUE(transfer.Run([&] { return transfer.ArrivedAndAcknowledged(); }))
          << "data packets " << transfer.data_packets() << ", least unacked "
          << transfer.manager().GetLeastUnacked() << ", largest sent "
          << transfer.manager().largest_sent_packet();
      EXPECT_GT(transfer.data_packets(), c.rule.data_losses);
      if (c.rule.hello_losses > 0) {
        EXPECT_GT(transfer.hello_packets(), c.rule.hello_losses);
      }
      EXPECT_EQ(transfer.unguarded_steps(), 0);
      for (Perspective end : {IS_CLIENT, IS_SERVER}) {
        EXPECT_STREQ(QuicUtils::ErrorToString(transfer.session(end).error()), "QUIC_NO_ERROR");
      }
    }
  }
}

// The socket refuses when a time-out comes, so the allowance it gives cannot be used at once. What
// it queued goes when the socket takes again, and the timer runs on for whatever is still
// unacknowledged: that data, or the next when the first was acked or reset in between.
TEST(FirstData, ATimeOutWhileTheSocketRefusesLeavesTheTimerRunning) {
  enum class Meanwhile { kNothing, kAcked, kReset };
  const struct {
    const char* name;
    int earlier_timeouts;
    Meanwhile meanwhile;
  } kCases[] = {
      {"probe due", 0, Meanwhile::kNothing},
      {"probe due, data acked meanwhile", 0, Meanwhile::kAcked},
      {"probe due, stream reset meanwhile", 0, Meanwhile::kReset},
      {"time-out due", 2, Meanwhile::kNothing},
      {"time-out due, data acked meanwhile", 2, Meanwhile::kAcked},
      {"time-out due, stream reset meanwhile", 2, Meanwhile::kReset},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two packets, so that a time-out has two to queue.
    test::ConnectionUnderTest end;
    end.Send("first");
    end.Send("second");
    while (end.sent.size() < static_cast<size_t>(2 + c.earlier_timeouts)) end.RunFor(test::Ms(1));
    end.Block();
    while (end.alarm("retransmission_alarm_").IsSet()) end.RunFor(test::Ms(1));
    const size_t before = end.sent.size();
    ASSERT_EQ(before, static_cast<size_t>(2 + c.earlier_timeouts));
    ASSERT_TRUE(end->sent_packet_manager().HasPendingRetransmissions());

    // What is still unacknowledged once the socket takes again, sent again and again by the timer.
    Strings unacked = {"first", "second"};
    if (c.meanwhile == Meanwhile::kAcked) end.Receive(1, {test::AckOf(end.sent.back().number())});
    if (c.meanwhile == Meanwhile::kReset) {
      end->SendRstStream(test::kStream, QUIC_STREAM_CANCELLED, 11);
    }
    end.RunFor(test::Seconds(5));
    EXPECT_EQ(end.sent.size(), before);
    end.Unblock();
    if (c.meanwhile == Meanwhile::kNothing) {
      EXPECT_GT(end.sent.size(), before);
    } else {
      unacked = {"next"};
      end.Send("next", test::kStream + 2);
    }
    EXPECT_TRUE(end.alarm("retransmission_alarm_").IsSet());

    end.RunFor(test::Seconds(10));
    const auto resent = std::ranges::count_if(end.sent, [&](const auto& packet) {
      return std::ranges::find(unacked, packet.stream_data) != unacked.end();
    });
    EXPECT_GE(resent, std::ssize(unacked) + 2);
    EXPECT_TRUE(end.alarm("retransmission_alarm_").IsSet());
  }
}

}  // namespace
}  // namespace net
