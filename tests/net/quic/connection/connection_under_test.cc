#include "connection_under_test.h"

#include <cstring>
#include <utility>

#include "net/quic/quic_config.h"

namespace test {

using namespace net;

QuicAckFrame AckOf(QuicPacketNumber largest_observed,
                   std::initializer_list<QuicPacketNumber> missing) {
  QuicAckFrame ack;
  ack.largest_observed = largest_observed;
  ack.delta_time_largest_observed = QuicTime::Delta::Zero();
  for (QuicPacketNumber number : missing) ack.missing_packets.Add(number);
  return ack;
}

void ZeroRandom::RandBytes(void* data, size_t len) { std::memset(data, 0, len); }

ConnectionUnderTest::ConnectionUnderTest(Perspective perspective)
    : peer_framer(QuicSupportedVersions(), clock.Now(),
                  perspective == IS_SERVER ? IS_CLIENT : IS_SERVER),
      peer_sends_version(perspective == IS_SERVER),
      parser_(perspective) {
  QuicConnectionHelperInterface* helper = this;
  const PacketWriterFactory& factory = *this;
  connection_ = std::make_unique<QuicConnection>(kConnectionId, kPeer, helper, factory,
                                                 /*owns_writer=*/false, perspective,
                                                 /*is_secure=*/false, QuicSupportedVersions());
  connection_->set_visitor(this);
  connection_->SetLayer(1);
  connection_->SetFromConfig(QuicConfig());
}

QuicPacketHeader ConnectionUnderTest::PeerHeader(QuicPacketNumber number) const {
  QuicPacketHeader header;
  header.public_header.connection_id = kConnectionId;
  header.public_header.version_flag = peer_sends_version;
  header.public_header.packet_number_length = peer_packet_number_length;
  header.packet_number = number;
  return header;
}

std::string ConnectionUnderTest::Protect(QuicPacketNumber number, const QuicPacket& packet) {
  char buffer[2 * kMaxPacketSize];
  return std::string(
      peer_framer.EncryptPayload(ENCRYPTION_NONE, number, packet, buffer, sizeof(buffer))
          .value()
          .AsStringPiece());
}

std::string ConnectionUnderTest::BuildPacket(QuicPacketNumber number,
                                             const std::vector<OwnedQuicFrame>& frames) {
  QuicFrames references;
  for (const OwnedQuicFrame& frame : frames) references.push_back(AsFrame(frame));
  char buffer[kMaxPacketSize];
  std::optional<QuicPacketView> view;
  return Protect(
      number,
      peer_framer.BuildDataPacket(PeerHeader(number), references, buffer, sizeof(buffer), &view)
          .value());
}

std::string ConnectionUnderTest::BuildRawPacket(QuicPacketNumber number, std::string_view frames) {
  // An FEC packet is a header followed by any bytes; only its private flag would tell it apart.
  return Protect(number, peer_framer.BuildFecPacket(PeerHeader(number), {0, frames}).value());
}

void ConnectionUnderTest::Deliver(const std::string& datagram, const IPEndPoint& source) {
  connection_->ProcessUdpPacket(kSelf, source,
                                QuicEncryptedPacket(datagram.data(), datagram.size()));
}

void ConnectionUnderTest::Receive(QuicPacketNumber number,
                                  const std::vector<OwnedQuicFrame>& frames) {
  Deliver(BuildPacket(number, frames));
}

size_t ConnectionUnderTest::Send(std::string_view data, QuicStreamId id, FecProtection fec,
                                 bool carry_datagram) {
  const iovec piece{const_cast<char*>(data.data()), data.size()};
  const size_t consumed = connection_
                              ->SendStreamData(id, {&piece, 1, data.size()}, stream_offsets_[id],
                                               /*fin=*/false, fec, nullptr, carry_datagram)
                              .bytes_consumed;
  stream_offsets_[id] += consumed;
  return consumed;
}

void ConnectionUnderTest::Unblock() {
  SetWritable();
  connection_->OnCanWrite();
}

Strings ConnectionUnderTest::TakeSent() {
  Strings frames;
  while (packets_taken_ < sent.size()) frames.push_back(sent[packets_taken_++].frames);
  return frames;
}

WriteResult ConnectionUnderTest::WritePacket(char* buffer, size_t length, const IPAddressNumber&,
                                             const IPEndPoint& peer_address,
                                             const QuicPacketView* view) {
  if (const auto result = std::exchange(next_write_result, std::nullopt)) {
    blocked_ = result->status == WRITE_BLOCKED;
    return *result;
  }
  if (const auto action = std::exchange(during_next_write, nullptr)) action();
  sent.push_back({parser_.Parse({buffer, length}), std::string(buffer, length),
                  view ? std::optional(*view) : std::nullopt, peer_address});
  return {WRITE_OK, static_cast<int32_t>(length)};
}

void ConnectionUnderTest::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  Note((from_peer ? "peer closed " : "closed ") + std::to_string(error));
}

void ConnectionUnderTest::OnCanWrite() {
  if (on_can_write) on_can_write();
}

void ConnectionUnderTest::OnConnectionTimeoutEvt(QuicErrorCode error) {
  Note("timeout " + std::to_string(error));
}

void ConnectionUnderTest::OnPacketHopReceived(QuicPacketNumber number, QuicPacketNumber last) {
  Note("hop " + std::to_string(number) + " after " + std::to_string(last));
}

void ConnectionUnderTest::OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket&) {
  Note("unprocessable " + std::to_string(error));
}

void ConnectionUnderTest::OnKeyExchangeTrigger(int32_t code) {
  Note("key exchange " + std::to_string(code));
  if (on_key_exchange_trigger) on_key_exchange_trigger();
}

}  // namespace test
