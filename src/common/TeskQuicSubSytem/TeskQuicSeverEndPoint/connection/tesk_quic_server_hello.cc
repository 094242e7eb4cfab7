// The checks on a client's hello, and the answer to it.

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_state.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"

using base::Hex;

namespace {

const char* ResumeReasonName(uint32_t reason) {
  switch (reason) {
    case 0:
      return "L1_RESUME_TYPE_APPLICATION_RESTART";
    case 1:
      return "L1_RESUME_TYPE_IP_SWITCH";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

TeskConnectionOption* TeskQuicServer::getTeskConnectionOption() {
  if (!session_) return nullptr;
  SetTeskConnectionOption(session_->server_crypto_stream()->GetTeskConnectionOption());
  return connection_option_;
}

// A state that hands the hello on to another enters here again.
void TeskQuicServer::evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options) {
  if (closed() || standing_ == Standing::kDisplaced) return;
  SERVER_VLOG(1) << "accessLog for L" << layer_;
  if (!NamesOwnHost(options)) return doDisConnected(kQcAuthenticationFailed);

  if (IsLayerTwo()) {
    SERVER_VLOG(1) << "TESK_CONNECTION_RESUME_REQ, self: " << self_address_.ToString()
                   << ", peer: " << peer_address_.ToString() << ", L2 host_id: 0x"
                   << Hex{options->GetUint32(TESK_TAG_HOST_ID)};
    StopLayerOneByPassMode();
    return evtL2CHLOMessageIn(self_address_, peer_address_, connection_id);
  }

  LogQuicConnectionType(options);
  if (host_state_ == kHostDeleted) return RejectForHostState(kQcHostProhibited);
  if (host_state_ == kHostInsufficientBalance) return RejectForHostState(kQcInsufficientBalance);
  host_state_ = kHostNormal;
  evtL1CHLOMessageIn(connection_id, options);
}

// The keys prove only that the sender is the host that the relay was asked about. It could sign any
// other id with them.
bool TeskQuicServer::NamesOwnHost(TeskConnectionOption* options) const {
  if (!options || !options->IsSetting(TESK_TAG_HOST_ID)) {
    SERVER_VLOG(1) << " No client host id in CHLO!";
    return false;
  }
  const uint32_t named = options->GetUint32(TESK_TAG_HOST_ID);
  if (IsLayerTwo() || named == tag_host_id_) return true;
  SERVER_LOG() << "host_id in CHLO: 0x" << Hex{named} << " is not the verified host_id: 0x"
               << Hex{tag_host_id_};
  return false;
}

void TeskQuicServer::RejectForHostState(QC_ERROR_TYPE cause) {
  host_state_ = kHostInvalid;
  // Only so that the rejection is signed over the client's nonce: the verdict does not matter.
  key_exchange_manager_->VerifyDeviceAuthInfo(this);
  key_exchange_manager_->AddServerAuthInfo(this);
  doDisConnected(cause);
}

void TeskQuicServer::evtL1CHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options) {
  ApplyReserveBits(*options, "set reserve bits to:0x");
  SERVER_LOG() << "accessLog state: " << current_state_->GetStateName();
  current_state_->evtCHLOMessageIn(connection_id, options);
}

void TeskQuicServer::evtL2CHLOMessageIn(const net::IPEndPoint& /*self_address*/,
                                        const net::IPEndPoint& /*peer_address*/,
                                        uint64_t /*connection_id*/) {
  TeskConnectionOption& options = *getTeskConnectionOption();
  ApplyReserveBits(options, " , set reserve bits to: 0x");
  if (options.IsSetting(TESK_TAG_L2_LARGE_WINDOW)) {
    session_->EnableLargeConnectionWindow();
    const uint32_t value = options.GetUint32(TESK_TAG_L2_LARGE_WINDOW);
    SERVER_LOG() << ", get TESK_TAG_L2_LARGE_WINDOW: " << value;
  }

  if (const int32_t cause = key_exchange_manager_->VerifyDeviceAuthInfo(this)) {
    return doDisConnected(static_cast<QC_ERROR_TYPE>(cause));
  }
  key_exchange_manager_->AddServerAuthInfo(this);
  SERVER_LOG() << "accessLog status: " << current_state_->GetStateName();
  doConnected();
  SetQuicServerState(active_state_);
}

void TeskQuicServer::ApplyReserveBits(TeskConnectionOption& options, const char* log_text) {
  if (!options.IsSetting(TESK_TAG_RESERVE_BITS)) return;
  const uint32_t bits = options.GetUint32(TESK_TAG_RESERVE_BITS);
  net::TeskQuicPacketWriter::Of(session_->connection())
      ->SetReserveBits(bits & net::kReserveBitsMask);
  SERVER_LOG() << log_text << Hex{bits};
}

void TeskQuicServer::LogQuicConnectionType(TeskConnectionOption* options) const {
  if (!options || !options->IsSetting(TESK_CONNECTION_RESUME_REQ)) return;
  const uint32_t reason = options->GetUint32(TESK_CONNECTION_RESUME_REQ);
  SERVER_VLOG(1) << "self: " << self_address_.ToString() << ", peer: " << peer_address_.ToString()
                 << ", reason: " << ResumeReasonName(reason);
}

void TeskQuicServer::doConnected() {
  CheckRunOnQuicServerThread();
  if (closed()) return;
  Standing standing = Standing::kUnproven;
  standing_.compare_exchange_strong(standing, Standing::kAuthenticated);
  if (standing == Standing::kDisplaced) return onEvtConnectClosed(kQcHandshakeFailed);

  SERVER_LOG();
  session_facts_.hello_accepted = true;
  AnswerHello(kQcNoError);
}

void TeskQuicServer::doDisConnected(QC_ERROR_TYPE cause) {
  SERVER_LOG() << "reason: " << cause;
  CheckRunOnQuicServerThread();
  // Only an authenticated hello installs the encrypter, and clients open nothing unprotected.
  if (!session_facts_.has_encrypter) ResetEncrypter(session_facts_.decrypter_key);
  AnswerHello(cause);
  onEvtConnectClosed(static_cast<int>(cause));
}

void TeskQuicServer::AnswerHello(QC_ERROR_TYPE cause) {
  if (TeskConnectionOption* options = getTeskConnectionOption()) ReportVersionInfor(options);
  if (IsLayerOne()) Count(kEndpointConnectSHLO);
  session_->server_crypto_stream()->sendCHLOResponse(cause);
}

void TeskQuicServer::ReportVersionInfor(TeskConnectionOption* options) {
  ReportSupportedFeature();
  own_capabilities_.ReportVersionToPeer(options);
  own_capabilities_.ReportFeatureToPeer(options);
}

void TeskQuicServer::ReportSupportedFeature() { own_capabilities_.AddSupportedFeatures(); }

const std::string& TeskQuicServer::ClientVersion(InferfaceGroup group) const {
  return peer_capabilities_.GetVersion(group);
}

bool TeskQuicServer::ClientSupportFeature(FeatureInBasicGroup feature) const {
  return peer_capabilities_.FeatureEnabled(feature);
}
