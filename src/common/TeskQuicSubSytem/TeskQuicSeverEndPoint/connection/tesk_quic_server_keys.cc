// Packet protection, and the deadlines. The overall deadline serves as the key's timer.

#include <algorithm>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"

namespace {

using Delta = net::QuicTime::Delta;

// All in seconds. The client's deadline comes first, so that it starts the rotation, and the links
// of one host rotate one after another.
constexpr int64_t kClientHeadStart = 20;
constexpr int64_t kLinkStagger = 60;
constexpr int64_t kExpiredKeyGrace = 30;
constexpr int64_t kExpiredKeyLinkStagger = 5;
constexpr int64_t kMinOverallTimeout = 20;

}  // namespace

// Differing keys mean that a rotation was cut off, and the client may hold either.
void TeskQuicServer::InstallInitialDecrypters() {
  std::string key;
  std::string old_key;
  key_exchange_manager_->GetTransportKey(key);
  key_exchange_manager_->GetOldTransportKey(old_key);
  ResetDecrypter(old_key);
  if (key == old_key) return;
  ResetAlternativeDecrypter(key);
  key_exchange_manager_->SetKeyRemainTime(TeskQuicKeyExchangeManager::kRotationWindowSeconds);
}

bool TeskQuicServer::ResetEncrypter(const std::string& key) {
  if (!CanInstallKey()) return false;
  SERVER_LOG() << "reset encrypter.";
  if (!session_->ResetEncrypter(key, PacketProtectionAlgorithm(__func__))) return false;
  session_facts_.has_encrypter = true;
  return true;
}

bool TeskQuicServer::ResetDecrypter(const std::string& key) {
  if (!CanInstallKey()) return false;
  SERVER_LOG() << " reset decrypter.";
  if (!session_->ResetDecrypter(key, PacketProtectionAlgorithm(__func__))) return false;
  session_facts_.decrypter_key = key;
  return true;
}

bool TeskQuicServer::ResetAlternativeDecrypter(const std::string& key) {
  if (!CanInstallKey()) return false;
  SERVER_LOG() << "reset alternative decrypter.";
  if (!session_->ResetAlternativeDecrypter(key, PacketProtectionAlgorithm(__func__))) return false;
  session_facts_.alternative_key = key;
  return true;
}

bool TeskQuicServer::CanInstallKey() const {
  if (!quic_protocol_encrypt_disabled()) return session_ != nullptr;
  SERVER_LOG() << "No Encryption Mode";
  return false;
}

net::QuicTag TeskQuicServer::PacketProtectionAlgorithm(const char* operation) const {
  CIPHER_SUITE suite;
  key_exchange_manager_->GetCipherSuite(suite);
  LOG_IF(INFO, static_cast<bool>(g_LogCipherInfo))
      << Prefix(operation) << "Info: Cipher Suite = " << getCipherName(suite) << " , "
      << "Layer: " << layer_;
  return net::PacketProtectionTag(suite);
}

void TeskQuicServer::RaiseKeyEvent(int event, std::string_view data) {
  if (closed()) return;
  key_exchange_manager_->HandleServerEvent(event, this, base::AsBytes(data).data(), data.size());
}

void TeskQuicServer::RequestL2ToReconnect(uint64_t connection_id) {
  endpoint_->RequestL2ToReconnect(connection_id);
}

void TeskQuicServer::SetConnectionInitTimeout(int64_t idle_seconds) {
  SERVER_VLOG(1) << " connection_idle_time:" << idle_seconds;
  SetDeadlines(Delta::FromSeconds(2 * idle_seconds), Delta::FromSeconds(idle_seconds));
}

void TeskQuicServer::SetConnectionTimeout(int idle_seconds) {
  if (!session_) return;
  const int64_t idle = IsLayerTwo() ? int64_t{2} * idle_seconds : idle_seconds;
  const int64_t overall = SecondsUntilKeyDeadline();
  SERVER_VLOG(1) << " over_all_timer:" << overall << " connection_idle_time:" << idle;
  SERVER_VLOG(1) << " key_remain_time:" << key_exchange_manager_->GetKeyRemainTimeUntilNow()
                 << " absolute expiry time:" << key_exchange_manager_->GetAbsoluteExpiryTime()
                 << " now:" << helper_->GetClock()->WallNow().ToUNIXSeconds();

  SetDeadlines(net::OverallTimeoutFromNow(*session_->connection(), overall),
               Delta::FromSeconds(idle));
}

// An expired key is given a little more time, in which to be rotated.
int64_t TeskQuicServer::SecondsUntilKeyDeadline() {
  const int64_t link = session_->connection()->GetConnectionSlaveIndex();
  const int64_t remain = key_exchange_manager_->GetKeyRemainTimeUntilNow();
  if (remain > 0)
    return std::min(remain, net::kMaxKeyLifetime) + kClientHeadStart + kLinkStagger * link;

  const int64_t grace = kExpiredKeyGrace + kExpiredKeyLinkStagger * link;
  SERVER_VLOG(1) << " remain time:" << grace;
  key_exchange_manager_->SetKeyRemainTime(grace);
  return grace;
}

void TeskQuicServer::SetDeadlines(Delta overall, Delta idle) {
  net::QuicConnection* connection = session_->connection();
  connection->SetNetworkTimeouts(overall, idle);
  connection->SetSilentClosed(true);
  // In the other modes an idle connection only reports, and OnConnectionTimeoutEvt decides.
  const TESK_SOCKET_WORK_MODE mode = engine_->WorkMode();
  connection->SetNetworkTimeoutCloseAction(mode == UE_CLIENT_MODE || mode == BACK_GATEWAY_MODE);
}

void TeskQuicServer::CalculateTimeout(int64_t& overall, int32_t& idle) {
  overall = std::max(overall, kMinOverallTimeout);
  if (idle >= overall) idle = static_cast<int32_t>(overall - 1);
}
