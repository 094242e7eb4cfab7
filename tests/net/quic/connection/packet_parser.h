#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/quic/framing/quic_framer.h"

namespace test {

inline constexpr net::QuicConnectionId kConnectionId = 0x0102030405060708;

// What a peer finds in a packet.
struct ParsedPacket {
  net::QuicPacketNumber number() const { return header.packet_number; }

  size_t length = 0;
  net::QuicPacketHeader header;
  // The kinds of frame in order, as in "ack stop_waiting stream".
  std::string frames;
  std::string stream_data;
  std::optional<net::QuicAckFrame> ack;
  std::optional<net::QuicConnectionCloseFrame> close;
};

// Reads the packets that one end sends under the null protection.
class PacketParser : private net::QuicFramerVisitorInterface {
 public:
  explicit PacketParser(net::Perspective sender);

  ParsedPacket Parse(std::string_view bytes);

 private:
  bool Note(std::string_view frame);

  void OnError(net::QuicFramer*) override { Note("error"); }
  bool OnProtocolVersionMismatch(net::QuicVersion version) override;
  void OnPacket() override {}
  void OnPublicResetPacket(const net::QuicPublicResetPacket&) override { Note("reset"); }
  void OnVersionNegotiationPacket(const net::QuicVersionNegotiationPacket&) override {
    Note("versions");
  }
  void OnRevivedPacket() override {}
  bool OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const net::QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(net::EncryptionLevel, bool) override {}
  bool OnPacketHeader(const net::QuicPacketHeader& header) override;
  void OnFecProtectedPayload(std::string_view) override {}
  bool OnStreamFrame(const net::QuicStreamFrame& frame) override;
  bool OnAckFrame(const net::QuicAckFrame& frame) override;
  bool OnStopWaitingFrame(const net::QuicStopWaitingFrame&) override {
    return Note("stop_waiting");
  }
  bool OnPingFrame(const net::QuicPingFrame&) override { return Note("ping"); }
  bool OnRstStreamFrame(const net::QuicRstStreamFrame&) override { return Note("rst"); }
  bool OnConnectionCloseFrame(const net::QuicConnectionCloseFrame& frame) override;
  bool OnGoAwayFrame(const net::QuicGoAwayFrame&) override { return Note("goaway"); }
  bool OnWindowUpdateFrame(const net::QuicWindowUpdateFrame&) override { return Note("window"); }
  bool OnBlockedFrame(const net::QuicBlockedFrame&) override { return Note("blocked"); }
  void OnFecData(const net::QuicFecData&) override { Note("fec"); }
  void OnPacketComplete() override {}

  net::QuicFramer framer_;
  ParsedPacket packet_;
};

}  // namespace test
