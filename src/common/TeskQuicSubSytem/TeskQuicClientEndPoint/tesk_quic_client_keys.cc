// Packet protection, the time-outs and the keep-alive probe. The overall time-out serves as the
// key's timer.

#include <algorithm>

#include "base/byte_io.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"

using base::Hex;

namespace {

using Delta = net::QuicTime::Delta;

// All in seconds. The links of one host rotate their keys one after another.
constexpr int64_t kLinkStagger = 60;
constexpr int64_t kExpiredKeyGrace = 10;
constexpr int64_t kExpiredKeyLinkStagger = 5;
constexpr int64_t kIdleWhileBypassRestarts = 1;
constexpr int64_t kProbeTimeout = 1;
constexpr int kHelloTimeoutWhileUserWaits = 2;

}  // namespace

// Keys.

void TeskQuicClient::ReadKeyFromDb(uint64_t connection_id) {
  key_exchange_manager_->ReadKeyFromDB(connection_id, db());
  CLIENT_LOG() << " finished. key remain time: "
               << key_exchange_manager_->GetKeyRemainTimeUntilNow();
}

void TeskQuicClient::OnSaveDBError() {
  CLIENT_LOG() << "TeskQuicClient::OnSaveDBError in L" << layer_;
  if (TeskBaseNetworkLayer* layer = network_layer()) layer->OnSaveDBError(tag_host_id_);
}

bool TeskQuicClient::ResetConnectionKey() {
  ResetEncrypter(connection_key_);
  ResetDecrypter(connection_key_);
  return true;
}

bool TeskQuicClient::ResetEncrypter(const std::string& key) {
  return CanInstallKey() && session_->ResetEncrypter(key, PacketProtectionAlgorithm(__func__));
}

bool TeskQuicClient::ResetDecrypter(const std::string& key) {
  return CanInstallKey() && session_->ResetDecrypter(key, PacketProtectionAlgorithm(__func__));
}

bool TeskQuicClient::ResetAlternativeDecrypter(const std::string& key) {
  return CanInstallKey() &&
         session_->ResetAlternativeDecrypter(key, PacketProtectionAlgorithm(__func__));
}

bool TeskQuicClient::CanInstallKey() const {
  if (!quic_protocol_encrypt_disabled()) return session_ != nullptr;
  VLOG(0) << "No Encryption Mode";
  return false;
}

net::QuicTag TeskQuicClient::PacketProtectionAlgorithm(const char* operation) const {
  CIPHER_SUITE suite;
  key_exchange_manager_->GetCipherSuite(suite);
  VLOG_IF(0, static_cast<bool>(g_LogCipherInfo))
      << operation << " , Info: Cipher Suite = " << getCipherName(suite) << " , Layer: " << layer_;
  return net::PacketProtectionTag(suite);
}

int TeskQuicClient::RaiseKeyEvent(int event, std::string_view message) {
  return key_exchange_manager_->HandleClientEvent(event, this, base::AsBytes(message).data(),
                                                  static_cast<uint32_t>(message.size()));
}

int TeskQuicClient::OnKeyExchangeTrigger(int event) { return RaiseKeyEvent(event); }

int TeskQuicClient::OnAlternativeDecrypterSuccess() {
  CLIENT_VLOG(0) << " TeskQuicClient::OnAlternativeDecrypterSuccess";
  return RaiseKeyEvent(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
}

void TeskQuicClient::OnEvtKeyExpiry() {
  CLIENT_LOG() << " L" << layer_ << " client starts to perform key exchange procedure.";
}

// Time-outs.

void TeskQuicClient::SetConnectionTimeout(int idle_seconds) {
  if (!session_) return;
  const int64_t overall = SecondsUntilKeyDeadline();
  const Delta idle = IdleTimeout(idle_seconds);
  CLIENT_VLOG(1) << " over_all_timer:" << overall
                 << " timeout_second:" << (idle.IsInfinite() ? -1 : idle.ToSeconds())
                 << " key_remain_time:" << overall
                 << " absolute expiry time:" << key_exchange_manager_->GetAbsoluteExpiryTime()
                 << " now:" << connection()->clock()->WallNow().ToUNIXSeconds();

  connection()->SetNetworkTimeouts(net::OverallTimeoutFromNow(*connection(), overall), idle);
  // The layer engine decides what becomes of an idle connection.
  if (!IsGatewayMode(work_mode())) connection()->SetNetworkTimeoutCloseAction(false);
}

// An expired key is given a little more time, in which to be rotated.
int64_t TeskQuicClient::SecondsUntilKeyDeadline() {
  const int64_t link = connection()->GetConnectionSlaveIndex();
  const int64_t remain = key_exchange_manager_->GetKeyRemainTimeUntilNow();
  if (remain > 0) return std::min(remain, net::kMaxKeyLifetime) + kLinkStagger * link;

  const int64_t grace = kExpiredKeyGrace + kExpiredKeyLinkStagger * link;
  key_exchange_manager_->SetKeyRemainTime(grace);
  return grace;
}

// Layer 2 leaves layer 1 the time to repair itself, unless its packets go past layer 1.
Delta TeskQuicClient::IdleTimeout(int seconds) const {
  if (IsLayerOne()) return Delta::FromSeconds(seconds);
  if (!enable_ue_L2_timeout()) return Delta::Infinite();
  if (bypass_alarm_ && bypass_alarm_->IsSet()) return Delta::FromSeconds(kIdleWhileBypassRestarts);
  return Delta::FromSeconds(in_bypass_mode_ ? seconds : int64_t{2} * seconds);
}

void TeskQuicClient::OnConnectionTimeoutEvt(net::QuicErrorCode error) {
  const uint32_t host_id =
      network_layer()->GetUeIdByConnectionID(static_cast<TESK_LAYER>(layer_), connection_id_);
  if (error == net::QUIC_CONNECTION_TIMED_OUT) {
    CLIENT_VLOG(0) << " host_id: 0x" << Hex{host_id};
    OnIdleTimeout(host_id);
  } else if (error == net::QUIC_CONNECTION_OVERALL_TIMED_OUT) {
    CLIENT_VLOG(0) << " Timeout for encrypt key, trigger key rotation.";
    OnKeyExchangeTrigger(KE_EVT_KEY_EXPIRY);
  }
}

// One notice, since nothing here counts towards the time-outs in pairs; a direct path is left and
// tried again later, as after an idle time-out, or the new hello would go out over it.
void TeskQuicClient::SendEventPeerLostConnection() {
  RunOrPost(FROM_HERE, [this] {
    network_layer()->OnConnectionTimeoutNotify(
        connection_id_,
        network_layer()->GetUeIdByConnectionID(static_cast<TESK_LAYER>(layer_), connection_id_));
    if (!InByPassMode()) return;
    RestartLayerOneByPassMode();
    SetConnectionTimeout(param_quic_connection_timeout_ue);
  });
}

void TeskQuicClient::OnIdleTimeout(uint32_t host_id) {
  network_layer()->OnConnectionTimeoutNotify(connection_id_, host_id);
  if (!IsLayerTwo()) return;

  VLOG(0) << "TeskQuicClient::OnConnectionTimeoutEvt in L2 layer2_bypass_traffic_on="
          << InByPassMode();
  if (InByPassMode()) {
    RestartLayerOneByPassMode();
    SetConnectionTimeout(param_quic_connection_timeout_ue);
  } else {
    // The layer engine's limit on time-outs counts these in pairs.
    network_layer()->OnConnectionTimeoutNotify(connection_id_, host_id);
  }
}

// The keep-alive probe.

void TeskQuicClient::SendProbeKeepAliveRequest() {
  RunOrPost(FROM_HERE, [this] {
    if (!session_ || self_address_.port() == 0) return;
    VLOG(1) << Prefix("SendProbeKeepAliveRequest") << ", host_id: 0x" << Hex{tag_host_id_};
    connection()->SendPingAtOnce();
    connection()->SetOneShotIdleTimer(Delta::FromSeconds(kProbeTimeout));
  });
}

void TeskQuicClient::HandleScreenStateChanged(kry::RadioManager::ScreenState state) {
  static const int default_quic_handshake_timeout = param_quic_handshake_timeout;
  if (state == kry::RadioManager::ScreenState::kIdle) {
    param_quic_handshake_timeout.set(default_quic_handshake_timeout);
    return;
  }
  param_quic_handshake_timeout.set(kHelloTimeoutWhileUserWaits);
  SendProbeKeepAliveRequest();
}
