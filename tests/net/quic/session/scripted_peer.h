#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/framing/quic_framer.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace test {

// A server session, and a client that sends whatever the test tells it to in correctly protected
// packets. The client never acknowledges or retransmits.
class ScriptedPeer : private net::QuicFramerVisitorInterface {
 public:
  explicit ScriptedPeer(const net::QuicConfig& config = {}, net::QuicTag algorithm = net::kAESG);

  // Each sends one packet.
  template <typename Frame>
  void Send(const Frame& frame) {
    SendFrame(net::QuicFrame(&frame));
  }
  void SendData(net::QuicStreamId id, net::QuicStreamOffset offset, std::string_view data,
                bool fin = false) {
    Send(net::QuicStreamFrame(id, fin, offset, data));
  }
  // Sends the frames together in one packet.
  void SendFrames(std::span<const net::QuicFrame> frames) { SendPlaintext(Serialize(frames)); }
  // The plaintext begins with the private flags.
  void SendPlaintext(std::string_view plaintext);

  // Sends `size` bytes from offset 0 in as many packets as that takes.
  void SendBulk(net::QuicStreamId id, size_t size);
  std::string Serialize(const net::QuicFrame& frame) { return Serialize({&frame, 1}); }
  std::string Serialize(std::span<const net::QuicFrame> frames);

  // The stream and control frames that the server sent since the last call, as text.
  std::vector<std::string> TakeFrames();
  // What an ack of all the server's packets so far must carry.
  net::QuicPacketEntropyHash sent_entropy() const { return sent_entropy_; }
  // An ack of every packet that the server sent so far, and one sent in a packet of its own.
  net::QuicAckFrame AckOfAll() const;
  void AckAll() { Send(AckOfAll()); }

  SimulatedLink link;
  TestSession server;
  // Of the packets sent from now on: 1, 2 or 4.
  size_t packet_number_bytes = 4;
  // Where the datagrams sent from now on are kept, when set.
  std::vector<std::string>* capture = nullptr;
  net::QuicPacketNumber next_packet_number() const { return next_packet_number_; }

 private:
  void SendFrame(const net::QuicFrame& frame) { SendPlaintext(Serialize(frame)); }
  template <typename... Fields>
  bool Record(const char* type, const Fields&... fields);

  bool OnPacketHeader(const net::QuicPacketHeader& header) override;
  bool OnStreamFrame(const net::QuicStreamFrame& frame) override;
  bool OnRstStreamFrame(const net::QuicRstStreamFrame& frame) override;
  bool OnConnectionCloseFrame(const net::QuicConnectionCloseFrame& frame) override;
  bool OnGoAwayFrame(const net::QuicGoAwayFrame& frame) override;
  bool OnWindowUpdateFrame(const net::QuicWindowUpdateFrame& frame) override;
  bool OnBlockedFrame(const net::QuicBlockedFrame& frame) override;
  void OnError(net::QuicFramer* framer) override;

  bool OnProtocolVersionMismatch(net::QuicVersion) override { return false; }
  void OnPacket() override {}
  void OnPublicResetPacket(const net::QuicPublicResetPacket&) override {}
  void OnVersionNegotiationPacket(const net::QuicVersionNegotiationPacket&) override {}
  void OnRevivedPacket() override {}
  bool OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const net::QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(net::EncryptionLevel, bool) override {}
  void OnFecProtectedPayload(std::string_view) override {}
  bool OnAckFrame(const net::QuicAckFrame&) override { return true; }
  bool OnStopWaitingFrame(const net::QuicStopWaitingFrame&) override { return true; }
  bool OnPingFrame(const net::QuicPingFrame&) override { return true; }
  void OnFecData(const net::QuicFecData&) override {}
  void OnPacketComplete() override {}

  net::QuicFramer framer_;
  std::unique_ptr<net::QuicEncrypter> encrypter_;
  net::QuicPacketNumber next_packet_number_ = 1;
  std::vector<std::string> frames_;
  net::QuicPacketEntropyHash sent_entropy_ = 0;
  net::QuicPacketNumber largest_received_ = 0;
};

}  // namespace test
