// How the two ends agree on a version. The packets that drive it are not authenticated.

#include <algorithm>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"

namespace net {
namespace {

// The search is linear, which suits a version list of a few entries; an empty list contains
// nothing.
bool Contains(const QuicVersionVector& versions, QuicVersion version) {
  return std::ranges::find(versions, version) != versions.end();
}

}  // namespace

// Ends negotiation on the first packet that gets this far. On the client that packet shows that
// the server took its version; on the server the packet must still carry the version flag, or the
// connection is closed and false returned.
bool QuicConnection::AgreeOnVersion(const QuicPacketHeader& header) {
  if (version_negotiation_state_ == NEGOTIATED_VERSION) return true;
  if (perspective_ == IS_CLIENT) {
    // The state check above limits this to one call per negotiation, which matters because
    // StopSendingVersion() checks that the flag is still set.
    packet_generator_.StopSendingVersion();
  } else if (!header.public_header.version_flag) {
    LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__) << "Packet " << header.packet_number
                                    << " without version flag before version negotiated.";
    CloseConnection(QUIC_INVALID_VERSION, /*from_peer=*/false);
    return false;
  }
  version_negotiation_state_ = NEGOTIATED_VERSION;
  visitor_->OnSuccessfulVersionNegotiation(version());
  return true;
}

// Returns true only when the server has just adopted the received version.
bool QuicConnection::OnProtocolVersionMismatch(QuicVersion received_version) {
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "Received packet with mismatched version " << received_version;
  if (perspective_ == IS_CLIENT) {
    LOG(ERROR) << Prefix(__func__)
               << "Framer called OnProtocolVersionMismatch. Closing connection.";
    CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
    return false;
  }
  // A packet that the client sent before the agreement.
  if (version_negotiation_state_ == NEGOTIATED_VERSION) return false;

  // An unsupported version is answered with our list and the connection stays open, so that the
  // client can try again with another one.
  if (!framer_.IsSupportedVersion(received_version)) {
    SendVersionNegotiationPacket();
    version_negotiation_state_ = NEGOTIATION_IN_PROGRESS;
    return false;
  }
  version_negotiation_state_ = NEGOTIATED_VERSION;
  visitor_->OnSuccessfulVersionNegotiation(received_version);
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "version negotiated " << received_version;
  framer_.set_version(received_version);
  return true;
}

void QuicConnection::SendVersionNegotiationPacket() {
  // Set before the writer is consulted, so that a blocked writer leaves the packet marked as still
  // owed.
  pending_version_negotiation_packet_ = true;
  if (writer_->IsWriteBlocked()) return visitor_->OnWriteBlocked();

  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "Sending version negotiation packet: {"
      << QuicVersionVectorToString(framer_.supported_versions()) << "}";
  const WriteResult result = CallWriter(
      packet_generator_.SerializeVersionNegotiationPacket(framer_.supported_versions()), nullptr);
  switch (result.status) {
    case WRITE_OK:
      pending_version_negotiation_packet_ = false;
      break;
    case WRITE_BLOCKED:
      visitor_->OnWriteBlocked();
      // A writer that buffered the data already holds the packet; leaving the flag set would have
      // it sent twice.
      if (writer_->IsWriteBlockedDataBuffered()) pending_version_negotiation_packet_ = false;
      break;
    case WRITE_ERROR:
      CloseConnection(QUIC_PACKET_WRITE_ERROR, /*from_peer=*/false);
      break;
  }
}

void QuicConnection::OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) {
  if (perspective_ == IS_SERVER) {
    LOG(ERROR) << Prefix(__func__) << "Framer parsed VersionNegotiationPacket. Closing connection.";
    return CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
  }
  // Only the first list counts. A duplicate or late one must not switch the version again or
  // trigger another round of resends.
  if (version_negotiation_state_ != START_NEGOTIATION) return;

  // Has to precede the selection, which could otherwise settle on the version already in use.
  if (Contains(packet.versions, version())) {
    LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE())
        << Prefix(__func__)
        << "The server already supports our version. It should have accepted our connection.";
    return CloseConnection(QUIC_INVALID_VERSION_NEGOTIATION_PACKET, /*from_peer=*/false);
  }
  if (!SelectMutualVersion(packet.versions)) {
    return SendConnectionCloseWithDetails(QUIC_INVALID_VERSION, "no common version found");
  }
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "Negotiated version: " << version();
  server_supported_versions_ = packet.versions;
  version_negotiation_state_ = NEGOTIATION_IN_PROGRESS;
  // Comes after the framer has switched, so that the resent packets are built in the new version.
  RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
}

// Our order of preference decides, not the peer's: with ours {A, B, C} and theirs {C, B}, the
// result is B. Without a match the framer keeps its version.
bool QuicConnection::SelectMutualVersion(const QuicVersionVector& available_versions) {
  const QuicVersionVector& ours = framer_.supported_versions();
  const auto mutual = std::ranges::find_first_of(ours, available_versions);
  if (mutual == ours.end()) return false;
  framer_.set_version(*mutual);
  return true;
}

}  // namespace net
