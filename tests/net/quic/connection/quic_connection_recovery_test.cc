// Loss recovery of a whole connection whose receiver misses more packets than one ack can name.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "packet_parser.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::SimulatedLink;
using test::TestSession;
using test::TestStream;

constexpr std::string_view kKey = "0123456789abcdef";
// Where the losses begin, well after the first packets of data.
constexpr QuicPacketNumber kFirstLost = 60;

Perspective PeerOf(Perspective perspective) {
  return perspective == IS_CLIENT ? IS_SERVER : IS_CLIENT;
}

// One end sends a stream to the other, which only reads and so sends nothing but acks, under the
// null protection so that the link can tell what each packet carries.
class OneWayTransfer {
 public:
  explicit OneWayTransfer(Perspective sender)
      : sender_(sender),
        sent_packets_(sender),
        received_packets_(PeerOf(sender)),
        client_(link_.CreateConnection(IS_CLIENT), WideWindows()),
        server_(link_.CreateConnection(IS_SERVER), WideWindows()) {
    for (TestSession* session : {&client_, &server_}) session->UseKey(kNULN, kKey);
    CryptoHandshakeMessage hello;
    hello.set_tag(kCHLO);
    client_.GetCryptoStream()->SendHandshakeMessage(hello);
    EXPECT_TRUE(link_.RunUntil([&] { return !server_.messages.empty(); }));
    client_.connection()->OnHandshakeComplete();
    server_.connection()->OnHandshakeComplete();
    link_.set_filter([this](Perspective from, std::string& datagram) {
      return from == sender_ ? PassFromSender(datagram) : PassFromReceiver(datagram);
    });
  }

  // From packet kFirstLost on, loses every other packet of the sender, and every one that holds
  // a STOP_WAITING so that the receiver gives up no gap, until the receiver misses `gaps` runs.
  void LoseUntilTheReceiverMisses(size_t gaps) { gaps_to_make_ = gaps; }

  void Send(size_t size) {
    TestSession& sending = session(sender_);
    stream_ = sending.CreateOutgoingDynamicStream()->id();
    data_.resize(size);
    link_.GetRandomGenerator()->RandBytes(data_.data(), size);
    sending.stream(stream_)->WriteOrBufferData(data_, /*fin=*/true, nullptr);
  }

  bool AllArrivedAndAcknowledged() {
    TestSession& receiving = session(PeerOf(sender_));
    const TestStream* far = receiving.stream(stream_);
    const bool arrived = receiving.IsClosedStream(stream_) ||
                         (far != nullptr && far->received.size() == data_.size());
    return arrived && !manager().HasUnackedPackets();
  }

  const QuicSentPacketManager& manager() {
    return session(sender_).connection()->sent_packet_manager();
  }
  TestSession& session(Perspective perspective) {
    return perspective == IS_CLIENT ? client_ : server_;
  }
  SimulatedLink& link() { return link_; }

  size_t gaps_made() const { return gaps_made_; }
  int truncated_acks() const { return truncated_acks_; }
  // The most gaps that a whole ack named.
  size_t most_gaps_named() const { return most_gaps_named_; }
  // Packets of the receiver with more than acks and STOP_WAITING in them.
  int receiver_packets_with_more() const { return receiver_packets_with_more_; }

 private:
  // Wide enough that the receiver never has to open its windows, and so never sends more than acks.
  static QuicConfig WideWindows() {
    constexpr uint32_t kWindow = 16 << 20;
    QuicConfig config;
    config.SetInitialStreamFlowControlWindowToSend(kWindow);
    config.SetInitialSessionFlowControlWindowToSend(kWindow);
    return config;
  }

  bool PassFromSender(const std::string& datagram) {
    const test::ParsedPacket packet = sent_packets_.Parse(datagram);
    const QuicPacketNumber number = packet.number();
    if (number < kFirstLost || gaps_made_ == gaps_to_make_) return true;
    const bool stop_waiting = packet.frames.find("stop_waiting") != std::string::npos;
    if ((number - kFirstLost) % 2 != 0 && !stop_waiting) return true;
    if (number != last_lost_ + 1) ++gaps_made_;
    last_lost_ = number;
    return false;
  }

  bool PassFromReceiver(const std::string& datagram) {
    const test::ParsedPacket packet = received_packets_.Parse(datagram);
    if (packet.ack && packet.ack->is_truncated) ++truncated_acks_;
    if (packet.ack && !packet.ack->is_truncated) {
      most_gaps_named_ = std::max(most_gaps_named_, packet.ack->missing_packets.runs().size());
    }
    if (packet.frames != "ack" && packet.frames != "ack stop_waiting")
      ++receiver_packets_with_more_;
    return true;
  }

  const Perspective sender_;
  test::PacketParser sent_packets_;
  test::PacketParser received_packets_;
  SimulatedLink link_;
  TestSession client_;
  TestSession server_;
  QuicStreamId stream_ = 0;
  std::string data_;
  size_t gaps_to_make_ = 0;
  size_t gaps_made_ = 0;
  QuicPacketNumber last_lost_ = 0;
  int truncated_acks_ = 0;
  size_t most_gaps_named_ = 0;
  int receiver_packets_with_more_ = 0;
};

// The receiver truncates its acks once it misses more than 255 runs of packets, and only the
// sender's STOP_WAITING lets it give them up. The sender answers a truncated ack with one, so its
// data is acknowledged and its retransmission timer backs off no further.
TEST(ConnectionRecovery, DataBehindMoreGapsThanAnAckCanNameIsAcknowledgedAndTheTimerRecovers) {
  const struct {
    Perspective sender;
    size_t gaps;
    bool truncated;
  } kCases[] = {{IS_CLIENT, 255, false},
                {IS_CLIENT, 256, true},
                {IS_CLIENT, 264, true},
                {IS_SERVER, 256, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.sender == IS_CLIENT ? "client" : "server") << " sends, "
                                    << c.gaps << " gaps");
    OneWayTransfer transfer(c.sender);
    transfer.LoseUntilTheReceiverMisses(c.gaps);
    transfer.Send(4 << 20);

    EXPECT_TRUE(transfer.link().RunUntil([&] { return transfer.AllArrivedAndAcknowledged(); },
                                         QuicTime::Delta::FromSeconds(60)))
        << "least unacked " << transfer.manager().GetLeastUnacked() << ", largest observed "
        << transfer.manager().largest_observed() << ", largest sent "
        << transfer.manager().largest_sent_packet();
    EXPECT_EQ(transfer.gaps_made(), c.gaps);
    EXPECT_EQ(transfer.truncated_acks() > 0, c.truncated) << transfer.truncated_acks();
    if (!c.truncated) {
      EXPECT_EQ(transfer.most_gaps_named(), c.gaps);
    }
    EXPECT_EQ(transfer.receiver_packets_with_more(), 0);
    EXPECT_LT(transfer.manager().GetRetransmissionDelay(), QuicTime::Delta::FromSeconds(1));
    for (Perspective end : {IS_CLIENT, IS_SERVER}) {
      EXPECT_STREQ(QuicUtils::ErrorToString(transfer.session(end).error()), "QUIC_NO_ERROR");
    }
  }
}

}  // namespace
}  // namespace net
