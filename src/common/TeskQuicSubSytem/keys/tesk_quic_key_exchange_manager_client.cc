// The client's side of a key rotation.

#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/dbservice/database_service_if.h"

using namespace key_exchange;

int TeskQuicKeyExchangeManager::HandleClientEvent(int event, KeyExchangeClientIf* client,
                                                  const unsigned char* data, uint32_t length) {
  if (ClientAllStateProcessing(event, client, data, length)) return kOk;
  switch (key_exchange_state_) {
    case KE_STATE_INIT:
      return HandleClientEventInInitState(event, client, data, length);
    case KE_STATE_WAIT_KEY_EX_RESP:
      return HandleClientEventInStateWaitKeyExchangeResp(event, client, data, length);
    case KE_STATE_WAIT_NEW_KEY_DECRYPT_OK:
      return HandleClientEventInStateWaitNewKeyDecryptOk(event, client, data, length);
  }
  return UnknownState(HandlerPrefix(__func__, client));
}

int TeskQuicKeyExchangeManager::ClientAllStateProcessing(int event, KeyExchangeClientIf* client,
                                                         const unsigned char* data,
                                                         uint32_t length) {
  return ConsumePing(HandlerPrefix(__func__, client), event, data, length);
}

int TeskQuicKeyExchangeManager::HandleClientEventInInitState(int event, KeyExchangeClientIf* client,
                                                             const unsigned char* data,
                                                             uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, client);
  switch (event) {
    case KE_EVT_KEY_EXPIRY:
      LOG(INFO) << prefix << " recv KE_EVT_KEY_EXPIRY.";
      break;
    case KE_EVT_AUTH_FAILED:
      LOG(INFO) << prefix << " recv KE_EVT_AUTH_FAILED.";
      break;
    case KE_EVT_KEY_EXPIRED_IND:
      if (!ParseOrDrop<KeyExpiredInd>(prefix, data, length)) return kTruncated;
      LOG(INFO) << prefix << " recv KE_EVT_KEY_EXPIRED_IND.";
      break;
    default:
      return UnknownEvent(prefix, event);
  }
  SendKeyExchangeReq(client);
  RestartKeyTimer(client, kRotationWindowSeconds);
  SetKeyExchangeState(KE_STATE_WAIT_KEY_EX_RESP);
  return kOk;
}

int TeskQuicKeyExchangeManager::HandleClientEventInStateWaitKeyExchangeResp(
    int event, KeyExchangeClientIf* client, const unsigned char* data, uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, client);
  if (event == KE_EVT_KEY_EXPIRY) return OnClientWaitTimedOut(prefix, client);
  if (event != KE_EVT_KEY_EX_RESP) return UnknownEvent(prefix, event);

  LOG(INFO) << prefix << " recv KE_EVT_KEY_EX_RESP.";
  const std::string_view response = base::AsChars(base::AsBytes(data, length));
  const int code = HandleKeyExchangeResp(client, response.data(), length);
  if (IsRefusal(code)) {
    LOG(INFO) << prefix << " handle KeyExchangeResp failed.";
    GiveUpConnection(client);
  }
  if (code != kOk) return code;

  // The ping is the first packet under the new key, which tells the server to switch.
  client->ResetEncrypter(transport_key_);
  client->ResetAlternativeDecrypter(transport_key_);
  SendPingToServer(client);
  LOG(INFO) << prefix << " try to send ping to server.";
  SetKeyExchangeState(KE_STATE_WAIT_NEW_KEY_DECRYPT_OK);
  return kOk;
}

int TeskQuicKeyExchangeManager::HandleClientEventInStateWaitNewKeyDecryptOk(
    int event, KeyExchangeClientIf* client, const unsigned char*, uint32_t) {
  const LogPrefix prefix = HandlerPrefix(__func__, client);
  if (event == KE_EVT_KEY_EXPIRY) return OnClientWaitTimedOut(prefix, client);
  if (event != KE_EVT_ALTERNATIVE_KEY_SUCCEED) return UnknownEvent(prefix, event);

  LOG(INFO) << prefix << " recv KE_EVT_ALTERNATIVE_KEY_SUCCEED.";
  if (client->db()->SaveAllKey(client->connection_id(), transport_key_, auth_key_) !=
      kry::DatabaseServiceIf::kSuccess) {
    // Standard error shows it even when the log cannot be written: the disk may be full.
    LOG_IF(ERROR, WITHIN_LOG_RATE())
        << prefix << " SaveAllKey failed. The store cannot keep the new keys, so they stay"
        << " unconfirmed and the rotation ends with the connection.";
    client->OnSaveDBError();
    return kStoreFailed;
  }
  KeepCurrentKeysAsOld();
  SetAbsoluteExpiryTime(ExpiryAfter(KeyLifetime()));
  LOG(INFO) << prefix << " new absolute_expiry_time_:" << absolute_expiry_time_;
  RestartTimeouts(client);
  SendSaveDbOkInd(client);
  SetKeyExchangeState(KE_STATE_INIT);
  return kOk;
}

// On layer 2 it is the server that asks for a new connection.
int TeskQuicKeyExchangeManager::OnClientWaitTimedOut(const LogPrefix& prefix,
                                                     KeyExchangeClientIf* client) {
  LOG(INFO) << prefix << " recv KE_EVT_KEY_EXPIRY.";
  if (OnLayerOne(client)) GiveUpConnection(client);
  return kOk;
}

void TeskQuicKeyExchangeManager::GiveUpConnection(KeyExchangeClientIf* client) {
  SetKeyExchangeState(KE_STATE_INIT);
  client->OnConnectionTimeoutEvt(net::QUIC_CONNECTION_TIMED_OUT);
}
