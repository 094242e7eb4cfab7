// The road of a datagram, and the packet-number hops.

#include <algorithm>

#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

namespace {

// 0x40, 0x80 and 0xC0 in turn, so that the answer to the previous hello stays out.
uint32_t ReserveBitsFor(uint64_t send_hop) {
  constexpr uint32_t kStep = 0x40;
  constexpr uint32_t kValues = 3;
  const auto hops = static_cast<uint32_t>(send_hop) / uint32_t{net::kPacketNumberHopSize};
  return (hops % kValues + 1) * kStep;
}

}  // namespace

bool TeskQuicClient::processSocketDataIn(int fd, const net::IPEndPoint& /*self_address*/,
                                         const net::IPEndPoint& peer_address, char* data,
                                         int length) {
  if (fd != sock_fd_) {
    LOG_IF(ERROR, WITHIN_STRANGER_LOG_RATE())
        << Prefix(__func__) << " drop packet from input fd: " << fd;
  } else if (hello_sent_ && length > 0) {
    processSocketDataIn(peer_address, data, length);
  }
  return quic_session_state_ != SESSION_CLOSED;
}

void TeskQuicClient::processSocketDataIn(const net::IPEndPoint& peer_address, char* data,
                                         int length) {
  CheckRunTime();
  // Nothing authenticates a public reset.
  if (data[0] & net::PACKET_PUBLIC_FLAGS_RST) {
    VLOG(1) << "TeskQuicClient::processSocketDataIn recv public reset, discard it!";
    return;
  }
  if (!PassesReserveBits(data) || !PassesHopFilter(data, length)) return;

  connection()->ProcessUdpPacket(self_address_, peer_address,
                                 net::QuicEncryptedPacket(data, length));
  if (!session_) return;
  PostProcessingOfPacketNumber(peer_address, data, length);
  closing_streams_.Poll(*session_);
}

bool TeskQuicClient::PassesReserveBits(char* data) const {
  if (!add_quic_reserve_bits) return true;
  const uint32_t bits = static_cast<uint8_t>(data[0]) & net::kReserveBitsMask;
  if (bits != 0 && bits != reserve_bits_) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << Prefix("processSocketDataIn") << " drop packet with mismatch reserve bits."
        << " expected: 0x" << Hex{reserve_bits_} << " incoming: 0x" << Hex{bits};
    return false;
  }
  data[0] = static_cast<char>(data[0] & net::PACKET_PUBLIC_FLAGS_MAX);
  return true;
}

// The answer to a hello opens a new hop; anything else is left over from an earlier session.
bool TeskQuicClient::PassesHopFilter(const char* data, int length) const {
  if (quic_session_state_ != WAITING_FOR_SERVER_HELLO) return true;
  const LogPrefix prefix = Prefix("processSocketDataIn");
  const uint64_t number = net::get_packet_number_from_header(data, length);
  if (!net::IsPacketNumberHop(number, next_recv_hop_)) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << prefix << " L" << layer_ << " drop recv_packet_number: " << number
        << " last_recv_packet_number: " << connection()->get_last_recv_packet_number();
    return false;
  }
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << prefix << " L" << layer_ << " recv_packet_number: " << number
      << " next_recv_hop_: " << next_recv_hop_;
  return true;
}

void TeskQuicClient::OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number) {
  CLIENT_LOG_RATIONED() << " TeskQuicClient::OnPacketHopReceived recv_packet_number: 0x"
                        << Hex{packet_number} << " last_recv_packet_number: 0x"
                        << Hex{last_packet_number};
  quic_session_state_ = PACKET_HOP_RECVED;
  received_hop_ = packet_number;
}

void TeskQuicClient::OnUnableProcessPacket(net::QuicErrorCode /*error*/,
                                           const net::QuicEncryptedPacket& /*packet*/) {
  CLIENT_VLOG(1) << " TeskQuicClient::OnUnableProcessPacket";
  if (quic_session_state_ == SESSION_GOOD) quic_session_state_ = BAD_PACKET_RECVED;
}

void TeskQuicClient::PostProcessingOfPacketNumber(const net::IPEndPoint& peer_address,
                                                  const char* data, int length) {
  switch (quic_session_state_) {
    case SESSION_GOOD:
      return ProcessingForUpdateRecvHop(length);
    case PACKET_HOP_RECVED:
      quic_session_state_ = SESSION_GOOD;
      return ProcessingForPacketHop(peer_address, data, length);
    case BAD_PACKET_RECVED:
      quic_session_state_ = SESSION_GOOD;
      return;
    case WAITING_FOR_SERVER_HELLO:
    case SESSION_CLOSED:
      return;
  }
}

// The connection has discarded the datagram, and takes it once its numbering has moved there.
void TeskQuicClient::ProcessingForPacketHop(const net::IPEndPoint& peer_address, const char* data,
                                            int length) {
  if (!keeps_hops()) return;
  LOG(INFO) << "TeskQuicClient::ProcessingForPacketHop, quic_session_state_: PACKET_HOP_RECVED";
  const uint64_t last = connection()->get_last_recv_packet_number();
  CLIENT_VLOG(1) << " recv_packet_number: " << received_hop_
                 << " last_recv_packet_number: " << last;

  const uint64_t position = received_hop_ % net::kPacketNumberHopSize;
  if (position != 1) {
    CLIENT_LOG() << " Packet number of SHLO is not a initial hop number!"
                 << " recv_packet_number: " << received_hop_
                 << " last_recv_packet_number: " << last;
  }
  connection()->reset_recv_packet_number(received_hop_ - position);
  connection()->ProcessUdpPacket(self_address_, peer_address,
                                 net::QuicEncryptedPacket(data, length));
  ProcessingForUpdateRecvHop(length);
}

void TeskQuicClient::ProcessingForUpdateRecvHop(int length) {
  if (!keeps_hops() || !session_) return;
  const uint64_t last = connection()->get_last_recv_packet_number();
  CLIENT_VLOG(1) << " recv_packet_number: " << last << " length: " << length;
  if (next_recv_hop_ >= last + net::kPacketNumberHopLead) return;

  if (!db()->SaveNextRecvHopInfo(connection_id_, IncreaseNextRecvHop(last))) OnSaveDBError();
}

uint64_t TeskQuicClient::IncreaseNextRecvHop(uint64_t packet_number) {
  next_recv_hop_ = net::HopAheadOf(packet_number, next_recv_hop_);
  CLIENT_LOG() << " increase next_recv_hop: 0x" << Hex{next_recv_hop_} << " current_recv_number: 0x"
               << Hex{packet_number};
  return next_recv_hop_;
}

// The store may have failed to keep the hop, and a packet number must never be used twice under
// one key.
void TeskQuicClient::TakeSendHopFromWriter() {
  next_send_hop_ = std::max(next_send_hop_, writer()->GetNextSendHop());
}

void TeskQuicClient::ReadHopFromDb(uint64_t connection_id) {
  NextHopInfo stored;
  if (db()->GetNextHopInfo(connection_id, stored) == kry::DatabaseServiceIf::kFailure) {
    CLIENT_LOG() << " L" << layer_ << " GetNextHopInfo failed.";
  } else {
    CLIENT_VLOG(1) << " L" << layer_ << " GetNextHopInfo succeeded."
                   << " next_send_hop: 0x" << Hex{stored.next_send_hop} << " next_recv_hop: 0x"
                   << Hex{stored.next_recv_hop};
    next_send_hop_ = std::max(next_send_hop_, stored.next_send_hop);
    next_recv_hop_ = stored.next_recv_hop;
  }
  if (ignore_recv_number) {
    CLIENT_VLOG(1) << " TeskQuicClient::ReadHopFromDb ignore next_recv_hop: 0x"
                   << Hex{next_recv_hop_} << " from database, set it to 0.";
    next_recv_hop_ = 0;
  }
  if (add_quic_reserve_bits) {
    reserve_bits_ = ReserveBitsFor(next_send_hop_);
    CLIENT_LOG() << " expected reserve bits to : 0x" << Hex{reserve_bits_} << "\n";
  }
}
