/*
 * Feeds a server session hand-made packets and turns its answers into text that a test can
 * compare. Outgoing frames go through Serialize, which yields plaintext, then SendPlaintext, which
 * writes the public header, encrypts and delivers. Datagrams that reach the link's filter are
 * parsed by framer_, whose callbacks log stream and control frames and gather what an ack needs.
 * One key serves both directions.
 */
#include "net/quic/session/scripted_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/byte_io.h"

namespace test {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";
// An 8-byte connection id, and a packet number of 1, 2 or 4 bytes.
constexpr uint8_t kPublicFlags = 0x0C;
constexpr uint8_t kFourByteNumberFlag = 0x20;
constexpr uint8_t kTwoByteNumberFlag = 0x10;
// One byte of flags and the 8-byte connection id; a 4-byte number makes the header 13 bytes.
constexpr size_t kHeaderSizeBeforeNumber = 9;

}  // namespace

ScriptedPeer::ScriptedPeer(const net::QuicConfig& config, net::QuicTag algorithm)
    : server(link.CreateConnection(net::IS_SERVER), config),
      framer_(net::QuicSupportedVersions(), link.GetClock()->Now(), net::IS_CLIENT),
      encrypter_(MakeEncrypter(algorithm, kKey)) {
  // What a frame is charged depends on the storage that it gets.
  net::QuicStreamSequencer::DropSpareForTesting();
  server.connection()->SetVersion_Negotiation_State(net::NEGOTIATED_VERSION);
  server.UseKey(algorithm, kKey);
  // Its peer holds the key.
  server.ConfirmHandshake();
  // The framer and the link's filter both point to this object from here on, so it must stay at
  // its address.
  framer_.set_visitor(this);
  framer_.SetDecrypter(net::ENCRYPTION_NONE, MakeDecrypter(algorithm, kKey));
  link.set_filter([this](net::Perspective, std::string& datagram) {
    framer_.ProcessPacket(net::QuicEncryptedPacket(datagram.data(), datagram.size()));
    return false;
  });
}

std::string ScriptedPeer::Serialize(std::span<const net::QuicFrame> frames) {
  net::QuicPacketHeader header;
  // A STOP_WAITING frame is written in the length of the packet's number.
  header.public_header.packet_number_length =
      packet_number_bytes == 1   ? net::PACKET_1BYTE_PACKET_NUMBER
      : packet_number_bytes == 2 ? net::PACKET_2BYTE_PACKET_NUMBER
                                 : net::PACKET_4BYTE_PACKET_NUMBER;
  // Read but not advanced: SendPlaintext takes the same number next, so a STOP_WAITING frame,
  // written relative to it, fits the packet that carries it.
  header.packet_number = next_packet_number_;
  char buffer[net::kMaxPacketSize];
  std::optional<net::QuicPacketView> view;
  const auto packet = framer_.BuildDataPacket(header, frames, buffer, sizeof(buffer), &view);
  return std::string(packet.value().Plaintext());
}

void ScriptedPeer::SendPlaintext(std::string_view plaintext) {
  const net::QuicPacketNumber number = next_packet_number_++;
  const bool four = packet_number_bytes == 4;
  const bool two = packet_number_bytes == 2;
  const size_t header_size = kHeaderSizeBeforeNumber + packet_number_bytes;
  std::string datagram(header_size + encrypter_->GetCiphertextSize(plaintext.size()), '\0');
  base::LittleEndianWriter writer({reinterpret_cast<uint8_t*>(datagram.data()), header_size});
  writer.Write<uint8_t>(kPublicFlags | (four  ? kFourByteNumberFlag
                                        : two ? kTwoByteNumberFlag
                                              : 0))
      .Write<uint64_t>(SimulatedLink::kConnectionId);
  if (four) {
    writer.Write<uint32_t>(static_cast<uint32_t>(number));
  } else if (two) {
    writer.Write<uint16_t>(static_cast<uint16_t>(number));
  } else {
    // Only the low byte travels, while EncryptPacket gets the whole number: packet 300 is written
    // as 44.
    writer.Write<uint8_t>(static_cast<uint8_t>(number));
  }
  size_t length = 0;
  // The header is authenticated along with the plaintext, so it must be complete by now. On
  // failure the assertion returns, and nothing is captured or delivered.
  ASSERT_TRUE(encrypter_->EncryptPacket(number, {datagram.data(), header_size}, plaintext,
                                        datagram.data() + header_size, &length,
                                        datagram.size() - header_size));
  if (capture) capture->push_back(datagram);
  link.Deliver(net::IS_SERVER, datagram);
}

void ScriptedPeer::SendBulk(net::QuicStreamId id, size_t size) {
  constexpr size_t kPiece = 1000;
  // A size of 16384 gives sixteen pieces of 1000 bytes and one of 384; a size of 0 sends nothing.
  for (size_t offset = 0; offset < size; offset += kPiece) {
    SendData(id, offset, std::string(std::min(kPiece, size - offset), 'x'));
  }
}

std::vector<std::string> ScriptedPeer::TakeFrames() { return std::exchange(frames_, {}); }

template <typename... Fields>
bool ScriptedPeer::Record(const char* type, const Fields&... fields) {
  std::ostringstream text;
  text << type;
  ((text << fields), ...);
  frames_.push_back(text.str());
  // True lets the framer go on to the packet's next frame.
  return true;
}

net::QuicAckFrame ScriptedPeer::AckOfAll() const {
  net::QuicAckFrame ack;
  // No missing packets are added, so the ack claims every number up to this one.
  ack.largest_observed = largest_received_;
  ack.delta_time_largest_observed = {};
  ack.entropy_hash = sent_entropy_;
  return ack;
}

bool ScriptedPeer::OnPacketHeader(const net::QuicPacketHeader& header) {
  // A late, older packet must not lower the maximum; the XOR below does not depend on order
  // either.
  largest_received_ = std::max(largest_received_, header.packet_number);
  sent_entropy_ ^= header.entropy_hash;
  return true;
}

bool ScriptedPeer::OnStreamFrame(const net::QuicStreamFrame& frame) {
  return Record("STREAM ", frame.stream_id, " at ", frame.offset, " +", frame.data.size(),
                frame.fin ? " FIN" : "");
}

bool ScriptedPeer::OnRstStreamFrame(const net::QuicRstStreamFrame& frame) {
  // Unary plus turns the enum into an integer, giving text such as "RST 5 at 0 code 7".
  return Record("RST ", frame.stream_id, " at ", frame.byte_offset, " code ", +frame.error_code);
}

bool ScriptedPeer::OnConnectionCloseFrame(const net::QuicConnectionCloseFrame& frame) {
  return Record("CLOSE ", +frame.error_code);
}

bool ScriptedPeer::OnGoAwayFrame(const net::QuicGoAwayFrame& frame) {
  return Record("GOAWAY ", frame.last_good_stream_id);
}

bool ScriptedPeer::OnWindowUpdateFrame(const net::QuicWindowUpdateFrame& frame) {
  return Record("WINDOW ", frame.stream_id, " to ", frame.byte_offset);
}

bool ScriptedPeer::OnBlockedFrame(const net::QuicBlockedFrame& frame) {
  return Record("BLOCKED ", frame.stream_id);
}

void ScriptedPeer::OnError(net::QuicFramer* framer) {
  // This failure is not fatal, so the test runs on.
  ADD_FAILURE() << "The server sent a bad packet: " << framer->detailed_error();
}

}  // namespace test
