// The authentication data of the hellos.

#include "common/SharedOutInterface/qc_connection_param.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"

using namespace key_exchange;

namespace {

constexpr char kClientHello[] = "CHLO";
constexpr char kServerHello[] = "SHLO";

// What the authentication data of one hello covers.
struct HelloProof {
  uint32_t host_id;
  std::string_view nonce;
  std::string_view message_tag;

  // As the hello carries it: lower-case hexadecimal text.
  std::string Text(std::string_view key) const {
    std::string data;
    TeskQuicEncrypterIF().GenerateConnectionAuthData(key, host_id, nonce, 0, message_tag, data);
    return TeskQuicKeyExchangeManager::BinToHex(data);
  }

  // Anyone can compute with an empty key, so it proves nothing.
  bool Matches(std::string_view key, std::string_view received) const {
    return !key.empty() && TeskQuicEncrypterIF::AuthDataMatches(Text(key), received);
  }
};

}  // namespace

void TeskQuicKeyExchangeManager::AddDeviceAuthInfo(QC_CONNECTION_PARAM& param) {
  AddDeviceCommonAuthInfo(param);
}

void TeskQuicKeyExchangeManager::AddDeviceCommonAuthInfo(QC_CONNECTION_PARAM& param) {
  TeskConnectionOption& options = *param.pConnectionOption;
  TeskQuicEncrypterIF().GetRandom(kNonceLength, device_auth_nonce_);
  const HelloProof proof{options.GetUint32(TESK_TAG_HOST_ID), device_auth_nonce_, kClientHello};
  const std::string nonce_text = BinToHex(device_auth_nonce_);
  options.Set(TESK_TAG_DEVICE_AUTH_NONCE, nonce_text.c_str());
  options.Set(TESK_TAG_AUTH_DATA, proof.Text(auth_key_).c_str());
  LOG(INFO) << " Add authentication info in " << kClientHello << " host_id: 0x"
            << Hex{proof.host_id} << " device_auth_nonce: " << nonce_text
            << " out_data_s: " << kHidden;
}

int32_t TeskQuicKeyExchangeManager::VerifyDeviceAuthInfo(KeyExchangeServerIf* server) {
  const TeskConnectionOption* connection_option = server->getTeskConnectionOption();
  CHECK(connection_option && "Null connection option!");
  if (const int32_t cause = VerifyDeviceCommonAuthInfo(server)) return cause;

  const LogPrefix prefix{__func__, server};
  if (rollback_to_old_key_) {
    RollBackToOldKeys(prefix, server);
    return kQcNoError;
  }
  server->ResetEncrypter(transport_key_);
  if (transport_key_ == old_transport_key_) return kQcNoError;

  // The client holds the keys of a rotation whose confirmation never arrived.
  if (!ReportConfirmedKeys(prefix, server)) return kQcAuthenticationFailed;
  KeepCurrentKeysAsOld();
  LOG(INFO) << prefix << " SaveOldKey succeed triggered by new CHLO.";
  RestartKeyTimer(server, KeyLifetime());
  SetKeyExchangeState(KE_STATE_INIT);
  return kQcNoError;
}

// The last rotation never reached the client. The short key life makes the next one start soon,
// which also replaces the unconfirmed keys at the relay or in the store.
void TeskQuicKeyExchangeManager::RollBackToOldKeys(const LogPrefix& prefix,
                                                   KeyExchangeServerIf* server) {
  server->ResetEncrypter(old_transport_key_);
  transport_key_ = old_transport_key_;
  auth_key_ = old_auth_key_;
  LOG(INFO) << prefix << " rollback to old_transport_key!";
  RestartKeyTimer(server, kRotationWindowSeconds);
  LOG(INFO) << prefix << " key exchange state change from " << key_exchange_state_ << " to "
            << KE_STATE_INIT;
  SetKeyExchangeState(KE_STATE_INIT);
}

int32_t TeskQuicKeyExchangeManager::VerifyDeviceCommonAuthInfo(KeyExchangeServerIf* server) {
  const LogPrefix prefix{__func__, server};
  const auto refuse = [&prefix](const char* reason) {
    LOG(INFO) << prefix << reason;
    return kQcAuthenticationFailed;
  };

  TeskConnectionOption* hello = server->getTeskConnectionOption();
  if (!hello->IsSetting(TESK_TAG_HOST_ID)) return refuse(" No client host id in CHLO!");
  if (!hello->IsSetting(TESK_TAG_AUTH_DATA)) return refuse(" No authentication info in CHLO.");
  if (!hello->IsSetting(TESK_TAG_DEVICE_AUTH_NONCE)) {
    return refuse(" No device authentication nonce info in CHLO.");
  }
  std::string received, nonce_text;
  if (!GetStringFromOption(hello, TESK_TAG_AUTH_DATA, received)) {
    return refuse(" get server common auth info failed.");
  }
  if (!GetStringFromOption(hello, TESK_TAG_DEVICE_AUTH_NONCE, nonce_text)) {
    return refuse(" get device auth nonce info failed.");
  }
  const uint32_t host_id = hello->GetUint32(TESK_TAG_HOST_ID);
  if (!TokenIsAcceptable(prefix, server, host_id)) return kQcTokenRefused;

  TeskQuicEncrypterIF().HexToBin(nonce_text, device_auth_nonce_);
  // The nonce is logged as it was understood, because the peer's text may hold line breaks.
  LOG(INFO) << prefix << " message_tag: " << kClientHello << " auth_key: " << kHidden
            << " host_id: 0x" << Hex{host_id}
            << " device_auth_nonce: " << BinToHex(device_auth_nonce_)
            << " out_auth_data_s: " << kHidden << " incoming_auth_data_s: " << kHidden;

  const HelloProof proof{host_id, device_auth_nonce_, kClientHello};
  if (!proof.Matches(auth_key_, received)) {
    LOG(INFO) << prefix << " authentication failed with current auth key:" << kHidden
              << " try to use old auth key.";
    if (!proof.Matches(old_auth_key_, received)) {
      LOG(INFO) << prefix << " authentication failed with old auth key:" << kHidden;
      return kQcAuthenticationFailed;
    }
    LOG(INFO) << prefix << " authentication succeed with old auth key:" << kHidden;
    rollback_to_old_key_ = true;
  }
  LOG(INFO) << prefix << " authentication succeed.";
  return kQcNoError;
}

// Tokens belong to layer 2, and are optional there.
bool TeskQuicKeyExchangeManager::TokenIsAcceptable(const LogPrefix& prefix,
                                                   KeyExchangeServerIf* server, uint32_t host_id) {
  std::string token;
  if (OnLayerOne(server) ||
      !GetStringFromOption(server->getTeskConnectionOption(), TESK_TAG_CHLO_JWT, token)) {
    return true;
  }
  VLOG(1) << prefix << " CHLO JWT: " << kHidden;
  std::string user_principal_name;
  if (VerifyHandshakeAuthJWT(server, host_id, token, user_principal_name)) return true;
  LOG(INFO) << prefix << " CHLO JWT verification failed.";
  return false;
}

bool TeskQuicKeyExchangeManager::VerifyHandshakeAuthJWT(KeyExchangeServerIf*, uint32_t,
                                                        const std::string&, std::string&) {
  return false;
}

void TeskQuicKeyExchangeManager::RotationHandshakeAuthJWT(KeyExchangeServerIf*,
                                                          const RefreshJWTReqHeader*) {}

void TeskQuicKeyExchangeManager::AddServerAuthInfo(KeyExchangeServerIf* server) {
  AddServerCommonAuthInfo(server);
}

void TeskQuicKeyExchangeManager::AddServerCommonAuthInfo(KeyExchangeServerIf* server) {
  const std::optional<uint32_t> host_id = HostIdInHello(server);
  if (!host_id) return;
  const HelloProof proof{*host_id, device_auth_nonce_, kServerHello};
  server->getTeskConnectionOption()->Set(TESK_TAG_AUTH_DATA, proof.Text(auth_key_).c_str());
  KEY_LOG(server) << " Add authentication info in " << kServerHello << " auth_key: " << kHidden
                  << " host_id: 0x" << Hex{*host_id}
                  << " device_auth_nonce: " << BinToHex(device_auth_nonce_)
                  << " out_data_s: " << kHidden;
}

bool TeskQuicKeyExchangeManager::VerifyServerCommonAuthInfo(KeyExchangeClientIf* client) {
  TeskConnectionOption* answer = client->getTeskConnectionOption();
  if (!answer || !answer->IsSetting(TESK_TAG_AUTH_DATA)) {
    KEY_LOG(client) << " No authentication info in SHLO.";
    return false;
  }
  const std::optional<uint32_t> host_id = HostIdInHello(client);
  if (!host_id) {
    KEY_LOG(client) << " No client host id in SHLO.";
    return false;
  }
  std::string received;
  if (!GetStringFromOption(answer, TESK_TAG_AUTH_DATA, received)) {
    KEY_LOG(client) << " get server common auth info failed.";
    return false;
  }
  KEY_VLOG(1, client) << " message_tag: " << kServerHello << " host_id: 0x" << Hex{*host_id}
                      << " device_auth_nonce: " << BinToHex(device_auth_nonce_)
                      << " calc_server_auth_data: " << kHidden
                      << " incoming_server_auth_data: " << kHidden;

  const bool authentic =
      HelloProof{*host_id, device_auth_nonce_, kServerHello}.Matches(auth_key_, received);
  KEY_LOG(client) << (authentic ? " authentication succeed." : " authentication failed.");
  return authentic;
}

std::optional<uint32_t> TeskQuicKeyExchangeManager::HostIdInHello(
    KeyExchangeConnectionIf* connection) {
  TeskConnectionOption* options = connection->getTeskConnectionOption();
  if (!options || !options->IsSetting(TESK_TAG_HOST_ID)) return std::nullopt;
  return options->GetUint32(TESK_TAG_HOST_ID);
}
