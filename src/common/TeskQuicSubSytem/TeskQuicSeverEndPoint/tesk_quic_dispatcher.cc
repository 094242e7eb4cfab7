#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_dispatcher.h"

#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/dispatcher_owner.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection_helper_interface.h"
#include "net/quic/quic_alarm.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

// A client that has never hopped may lose this many packets before one arrives.
constexpr QuicPacketNumber kLastInitialPacketNumber = 100;

// Never armed, since no session is ever the dispatcher's to delete.
class DeleteSessionsAlarm : public QuicAlarm::Delegate {
 public:
  QuicTime OnAlarm() override { return QuicTime::Zero(); }
};

}  // namespace

// Passes the headers to the dispatcher, and stops the framer before it decrypts.
class TeskQuicDispatcher::QuicFramerVisitor : public QuicFramerVisitorInterface {
 public:
  explicit QuicFramerVisitor(TeskQuicDispatcher* dispatcher) : dispatcher_(dispatcher) {}

  void OnPacket() override {}
  void OnError(QuicFramer* framer) override {
    dispatcher_->SetLastError(framer->error());
    VLOG(1) << QuicUtils::ErrorToString(framer->error());
  }
  // The connection, once it exists, negotiates the version.
  bool OnProtocolVersionMismatch(QuicVersion) override {
    VLOG(1) << "Version mismatch, connection_id = 0x" << std::hex << connection_id_;
    return true;
  }
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) override {
    connection_id_ = header.connection_id;
    return dispatcher_->OnUnauthenticatedPublicHeader(header);
  }
  bool OnUnauthenticatedHeader(const QuicPacketHeader& header) override {
    dispatcher_->OnUnauthenticatedHeader(header);
    return false;
  }

  void OnPublicResetPacket(const QuicPublicResetPacket&) override { Unreachable(); }
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket&) override { Unreachable(); }
  void OnRevivedPacket() override { Unreachable(); }
  void OnDecryptedPacket(EncryptionLevel, bool) override { Unreachable(); }
  bool OnPacketHeader(const QuicPacketHeader&) override { return Unreachable(); }
  void OnFecProtectedPayload(std::string_view) override { Unreachable(); }
  bool OnStreamFrame(const QuicStreamFrame&) override { return Unreachable(); }
  bool OnAckFrame(const QuicAckFrame&) override { return Unreachable(); }
  bool OnStopWaitingFrame(const QuicStopWaitingFrame&) override { return Unreachable(); }
  bool OnPingFrame(const QuicPingFrame&) override { return Unreachable(); }
  bool OnRstStreamFrame(const QuicRstStreamFrame&) override { return Unreachable(); }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame&) override { return Unreachable(); }
  bool OnGoAwayFrame(const QuicGoAwayFrame&) override { return Unreachable(); }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame&) override { return Unreachable(); }
  bool OnBlockedFrame(const QuicBlockedFrame&) override { return Unreachable(); }
  void OnFecData(const QuicFecData&) override { Unreachable(); }
  void OnPacketComplete() override { Unreachable(); }

 private:
  static bool Unreachable() {
    CHECK(false);
    return false;
  }

  TeskQuicDispatcher* const dispatcher_;
  QuicConnectionId connection_id_ = 0;
};

TeskQuicDispatcher::TeskQuicDispatcher(DispatcherOwner* endpoint, const QuicConfig& config,
                                       const QuicCryptoConfig* crypto_config,
                                       const QuicVersionVector& supported_versions,
                                       QuicConnectionHelperInterface* helper)
    : endpoint_(endpoint),
      config_(config),
      crypto_config_(crypto_config),
      delete_sessions_alarm_(helper->CreateAlarm("DeleteSessionsAlarm", /*is_client=*/false,
                                                 /*connection_id=*/0,
                                                 std::make_unique<DeleteSessionsAlarm>())),
      framer_(supported_versions, QuicTime::Zero(), IS_SERVER),
      framer_visitor_(std::make_unique<QuicFramerVisitor>(this)) {
  framer_.set_visitor(framer_visitor_.get());
}

TeskQuicDispatcher::~TeskQuicDispatcher() = default;

void TeskQuicDispatcher::InitializeWithWriter(std::unique_ptr<TeskQuicPacketWriter> writer) {
  CHECK(writer_ == nullptr);
  writer_ = std::move(writer);
}

bool TeskQuicDispatcher::ProcessPacket(const IPEndPoint& server_address,
                                       const IPEndPoint& client_address,
                                       const QuicEncryptedPacket& packet) {
  dispatched_ = false;
  server_address_ = server_address;
  client_address_ = client_address;
  current_packet_ = &packet;
  const bool result = framer_.ProcessPacket(packet);
  current_packet_ = nullptr;
  return result;
}

bool TeskQuicDispatcher::OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) {
  if (client_address_.port() == 0 || header.connection_id_length != PACKET_8BYTE_CONNECTION_ID ||
      header.reset_flag) {
    return false;
  }
  const bool offers_known_version =
      header.version_flag && framer_.IsSupportedVersion(header.versions.front());
  framer_.set_version(offers_known_version ? header.versions.front()
                                           : framer_.supported_versions().front());
  return true;
}

TeskQuicDispatcher::QuicPacketFate TeskQuicDispatcher::ValidityChecks(
    const QuicPacketHeader& header) {
  if (!header.public_header.version_flag) {
    VLOG(1) << "Packet without version arrived for unknown connection_id = 0x" << std::hex
            << header.public_header.connection_id;
    return kFateTimeWait;
  }
  const QuicPacketNumber number = header.packet_number;
  const bool initial = number >= 1 && number <= kLastInitialPacketNumber;
  return initial || IsPacketNumberHop(number, 0) ? kFateProcess : kFateTimeWait;
}

void TeskQuicDispatcher::OnUnauthenticatedHeader(const QuicPacketHeader& header) {
  const QuicConnectionId connection_id = header.public_header.connection_id;
  if (connection_id == 0) {
    VLOG_IF(0, WITHIN_STRANGER_LOG_RATE()) << __func__ << "connection_id = 0x" << std::hex
                                           << connection_id << " it is error and no access";
    return;
  }
  switch (ValidityChecks(header)) {
    case kFateProcess:
      endpoint_->HanderNewConnection(server_address_, client_address_, current_packet_->Clone());
      dispatched_ = true;
      break;
    case kFateTimeWait:
      VLOG(1) << "Adding connection_id = 0x" << std::hex << connection_id << "to time-wait list.";
      if (endpoint_->GetLayer() == TESK_LAYER_2) ReportUnknownIdOnce(header);
      break;
    case kFateDrop:
      break;
  }
}

void TeskQuicDispatcher::ReportUnknownIdOnce(const QuicPacketHeader& header) {
  const QuicConnectionId connection_id = header.public_header.connection_id;
  if (!session_dispatch_map_
           .try_emplace(connection_id, session_dispatch_infor{header.packet_number})
           .second)
    return;
  reported_ids_.push_back(connection_id);
  if (reported_ids_.size() > kMaxReportedIds) {
    session_dispatch_map_.erase(reported_ids_.front());
    reported_ids_.pop_front();
  }
  endpoint_->HanderConnectionUnkownPacket(server_address_, client_address_, connection_id);
}

void TeskQuicDispatcher::SetLastError(QuicErrorCode error) {
  last_error_ = error;
  endpoint_->NotifyDispatcherError(error);
}

void TeskQuicDispatcher::OnConnectionAddedToTimeWaitList(QuicConnectionId connection_id) {
  VLOG(1) << "Connection " << connection_id << " added to time wait list.";
}

void TeskQuicDispatcher::OnConnectionRemovedFromTimeWaitList(QuicConnectionId connection_id) {
  VLOG(1) << "Connection " << connection_id << " removed from time wait list.";
}

}  // namespace net
