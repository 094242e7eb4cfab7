#include "packet_parser.h"

#include <utility>

namespace test {

PacketParser::PacketParser(net::Perspective sender)
    : framer_(net::QuicSupportedVersions(), net::QuicTime::Zero(),
              sender == net::IS_SERVER ? net::IS_CLIENT : net::IS_SERVER) {
  framer_.set_visitor(this);
}

ParsedPacket PacketParser::Parse(std::string_view bytes) {
  packet_.length = bytes.size();
  framer_.ProcessPacket(net::QuicEncryptedPacket(bytes.data(), bytes.size()));
  return std::exchange(packet_, {});
}

bool PacketParser::Note(std::string_view frame) {
  if (!packet_.frames.empty()) packet_.frames += ' ';
  packet_.frames += frame;
  return true;
}

bool PacketParser::OnProtocolVersionMismatch(net::QuicVersion version) {
  framer_.set_version(version);
  return true;
}

bool PacketParser::OnPacketHeader(const net::QuicPacketHeader& header) {
  packet_.header = header;
  return true;
}

bool PacketParser::OnStreamFrame(const net::QuicStreamFrame& frame) {
  packet_.stream_data += frame.data;
  return Note(frame.fin ? "fin" : "stream");
}

bool PacketParser::OnAckFrame(const net::QuicAckFrame& frame) {
  packet_.ack = frame;
  return Note("ack");
}

bool PacketParser::OnConnectionCloseFrame(const net::QuicConnectionCloseFrame& frame) {
  packet_.close = frame;
  return Note("close");
}

}  // namespace test
