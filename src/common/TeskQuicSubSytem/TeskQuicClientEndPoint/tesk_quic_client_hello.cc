// The hello, the answer to it, and the report of a closure.

#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/quic_random.h"

using base::Hex;

namespace {

constexpr uint32_t kOptionOn = 1;

// A server may leave out any option, and `answer` is null until one has arrived.
uint32_t NumberOr(TeskConnectionOption* answer, TESK_TAG_TYPE tag, uint32_t fallback) {
  return answer && answer->IsSetting(tag) ? answer->GetUint32(tag) : fallback;
}

}  // namespace

TeskConnectionOption* TeskQuicClient::getTeskConnectionOption() {
  return session_ ? session_->client_crypto_stream()->GetTeskConnectionOption() : nullptr;
}

void TeskQuicClient::SendEventConnectionRequest(QC_CONNECTION_PARAM param) {
  RunOrPost(FROM_HERE, [this, param = std::move(param)] { HandleEventConnectionRequest(param); });
}

void TeskQuicClient::HandleEventConnectionRequest(QC_CONNECTION_PARAM param) {
  CheckRunTime();
  // A delete request came first.
  if (!session_) return;

  if (IsLayerOne()) mtu_ = static_cast<int>(param.mtu);
  CHECK(param.pConnectionOption->IsSetting(TESK_TAG_HOST_ID));
  tag_host_id_ = param.pConnectionOption->GetUint32(TESK_TAG_HOST_ID);
  writer()->SetTagHostId(static_cast<int>(tag_host_id_));
  writer()->SetMtu(mtu_);

  TakeSendHopFromWriter();
  if (!param.pConnectionOption->IsSetting(TESK_CONNECTION_ACTIVE_REQ) && keeps_hops()) {
    ReadHopFromDb(connection_id_);
  }
  ReadKeyFromDb(connection_id_);
  std::string transport_key;
  key_exchange_manager_->GetTransportKey(transport_key);
  SaveConnectionKey(transport_key);
  ApplySlaveIndex();
  connect(param);
}

void TeskQuicClient::connect(QC_CONNECTION_PARAM& param) {
  CheckRunTime();
  if (self_address_.port() == 0) {
    VLOG(0) << "error: self addr is error ,no port is available";
    return;
  }
  if (IsLayerTwo() && IsRestorableHost()) CHECK(0 && "no reconnection for restorable host");

  connection()->reset_send_packet_number(next_send_hop_);
  connection()->reset_recv_packet_number(next_recv_hop_);
  quic_session_state_ = WAITING_FOR_SERVER_HELLO;

  TeskConnectionOption& options = *param.pConnectionOption;
  if (IsLayerTwo()) {
    if (enable_l2_large_window) {
      options.Set(TESK_TAG_L2_LARGE_WINDOW, kOptionOn);
      VLOG(0) << __func__ << ", set TESK_TAG_L2_LARGE_WINDOW: " << kOptionOn;
    }
    StopLayerOneByPassMode(true);
    if (enable_layerOne_bypass) options.Set(TESK_TAG_L1_BYPASS, kOptionOn);
  }
  key_exchange_manager_->AddDeviceAuthInfo(param);
  options.Set(TESK_TAG_CHLO_MAGIC, GenerateNextCHLOMagic());
  if (add_quic_reserve_bits) options.Set(TESK_TAG_RESERVE_BITS, reserve_bits_);
  ResetConnectionKey();
  ReportVersionInfor(&options);

  hello_sent_ = true;
  session_->client_crypto_stream()->CryptoConnect(param.version.c_str(), &options);
}

uint64_t TeskQuicClient::GenerateNextCHLOMagic() {
  current_chlo_magic_ = net::QuicRandom::GetInstance()->RandUint64();
  CLIENT_VLOG(1) << " magic: 0x" << Hex{current_chlo_magic_};
  return current_chlo_magic_;
}

void TeskQuicClient::ReportVersionInfor(TeskConnectionOption* options) {
  ReportSupportedFeature();
  local_capability_.ReportVersionToPeer(options);
  local_capability_.ReportFeatureToPeer(options);
}

void TeskQuicClient::onEvtConnected(bool success, uint32_t cause) {
  CheckRunTime();
  if (IsLayerTwo()) DeleteAlarm(bypass_alarm_);
  SetConnectionTimeout(param_quic_connection_timeout_ue);
  CLIENT_VLOG(0) << " host_id: 0x" << Hex{tag_host_id_}
                 << " TeskQuicClient::onEvtConnected result: 0x" << success
                 << " errCause: " << cause;

  TeskConnectionOption* const answer = getTeskConnectionOption();
  if (answer && !TakeServerAnswer(*answer, success)) {
    quic_session_state_ = WAITING_FOR_SERVER_HELLO;
    return;
  }
  if (success) {
    reserveDataStream();
    // The closure has been reported instead.
    if (!connection()->connected()) return;
    quic_session_state_ = SESSION_GOOD;
  } else {
    cause = NumberOr(answer, TESK_TAG_ERR_TYPE, cause);
  }

  const bool offers_bypass = success && answer && answer->IsSetting(TESK_TAG_L1_BYPASS);
  const auto connection_type = static_cast<int>(NumberOr(answer, TESK_CONNECTION_RESUME_REQ, 0));
  pContainer_->onEvtConnected(connection_id_, tag_host_id_, sock_fd_, connection_type, success,
                              cause);
  if (offers_bypass && IsLayerTwo() && work_mode() == UE_CLIENT_MODE) StartLayerOneByPassMode();
}

bool TeskQuicClient::TakeServerAnswer(TeskConnectionOption& answer, bool accepted) {
  server_capability_.UpdateVersionCapbilityInfor(&answer);
  VersionRemoteConnectionUpdate(IsLayerOne(), GetServerVersion(kSoftWareVersion));

  const bool has_magic = answer.IsSetting(TESK_TAG_CHLO_MAGIC);
  if (has_magic && !MagicMatches(answer.GetUint64(TESK_TAG_CHLO_MAGIC))) return false;
  // Leaving the magic out must not spare a server its proof.
  if ((has_magic || accepted) && !key_exchange_manager_->VerifyServerCommonAuthInfo(this)) {
    RaiseKeyEvent(KE_EVT_AUTH_FAILED);
  }

  if (add_quic_reserve_bits) TakeReserveBits(answer);
  if (enable_l2_large_window && IsLayerTwo() && answer.IsSetting(TESK_TAG_L2_LARGE_WINDOW)) {
    session_->EnableLargeConnectionWindow();
    VLOG(0) << "onEvtConnected, get TESK_TAG_L2_LARGE_WINDOW: " << enable_l2_large_window.get();
  }
  return true;
}

bool TeskQuicClient::MagicMatches(uint64_t echoed_magic) const {
  if (echoed_magic == current_chlo_magic_) {
    VLOG(0) << Prefix("onEvtConnected") << " next_send_hop: 0x" << Hex{next_send_hop_}
            << " recv SHLO, magic: 0x" << Hex{echoed_magic};
    return true;
  }
  LOG(WARNING) << "onEvtConnected " << WorkModeName() << " connection_id = 0x"
               << Hex{connection_id_} << " quic_session_state: 0x" << Hex{quic_session_state_}
               << " next_send_hop from database: 0x" << Hex{next_send_hop_}
               << " magic in client is: 0x" << Hex{current_chlo_magic_} << " magic in shlo: 0x"
               << Hex{echoed_magic};
  return false;
}

void TeskQuicClient::TakeReserveBits(TeskConnectionOption& answer) {
  if (!answer.IsSetting(TESK_TAG_RESERVE_BITS)) {
    VLOG(0) << Prefix("onEvtConnected") << " no reserve bits in SHLO.";
    return;
  }
  const uint32_t bits = answer.GetUint32(TESK_TAG_RESERVE_BITS);
  VLOG(0) << Prefix("onEvtConnected") << " reserve bits in SHLO: 0x" << Hex{bits};
  writer()->SetReserveBits(static_cast<uint8_t>(bits & net::kReserveBitsMask));
}

void TeskQuicClient::onEvtConnectClosed(int error, bool from_peer) {
  CLIENT_VLOG(0) << " TeskQuicClient::onEvtConnectClosed from_peer: " << from_peer
                 << " reason: " << error;
  CheckRunTime();

  // A rejection's cause says more than the error that follows it, but does not explain a time-out.
  auto reason = static_cast<uint32_t>(error);
  if (error != net::QUIC_CONNECTION_TIMED_OUT && error != net::QUIC_CONNECTION_OVERALL_TIMED_OUT) {
    reason = NumberOr(getTeskConnectionOption(), TESK_TAG_ERR_TYPE, reason);
  }
  if (reason == net::QUIC_KEY_EXPIRY) {
    if (from_peer) RaiseKeyEvent(KE_EVT_KEY_EXPIRY);
    return;
  }
  pContainer_->onEvtClosed(connection_id_, reason, sock_fd_, tag_host_id_);
  quic_session_state_ = SESSION_CLOSED;
}
