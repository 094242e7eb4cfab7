// The server's side of a key rotation.

#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/dbservice/database_service_if.h"

using namespace key_exchange;

int TeskQuicKeyExchangeManager::HandleServerEvent(int event, KeyExchangeServerIf* server,
                                                  const unsigned char* data, uint32_t length) {
  if (ServerAllStateProcessing(event, server, data, length)) return kOk;
  switch (key_exchange_state_) {
    case KE_STATE_INIT:
      return HandleServerEventInInitState(event, server, data, length);
    case KE_STATE_WAIT_KEY_EX_REQ:
      return HandleServerEventInStateWaitKeyExchangeReq(event, server, data, length);
    case KE_STATE_WAIT_ALTERNATIVE_KEY_VALID:
      return HandleServerEventInStateWaitAlternativeKeyValid(event, server, data, length);
    case KE_STATE_WAIT_CLIENT_SAVE_DB_OK:
      return HandleServerEventInStateWaitClientSaveDbOk(event, server, data, length);
  }
  return UnknownState(HandlerPrefix(__func__, server));
}

int TeskQuicKeyExchangeManager::ServerAllStateProcessing(int event, KeyExchangeServerIf* server,
                                                         const unsigned char* data,
                                                         uint32_t length) {
  return ConsumePing(HandlerPrefix(__func__, server), event, data, length);
}

int TeskQuicKeyExchangeManager::HandleServerEventInInitState(int event, KeyExchangeServerIf* server,
                                                             const unsigned char* data,
                                                             uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, server);
  switch (event) {
    case KE_EVT_KEY_EXPIRY:
      LOG(INFO) << prefix << " recv KE_EVT_KEY_EXPIRY.";
      SetKeyExchangeState(KE_STATE_WAIT_KEY_EX_REQ);
      SendKeyExpiredInd(server);
      RestartKeyTimer(server, kRotationWindowSeconds);
      return kOk;
    case KE_EVT_KEY_EX_REQ: {
      const int code = BeginRotation(prefix, server, data, length);
      LOG_IF(INFO, IsRefusal(code) && WITHIN_LOG_RATE())
          << prefix << " process key exchange request failed.";
      return code;
    }
  }
  return UnknownEvent(prefix, event);
}

int TeskQuicKeyExchangeManager::HandleServerEventInStateWaitKeyExchangeReq(
    int event, KeyExchangeServerIf* server, const unsigned char* data, uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, server);
  switch (event) {
    case KE_EVT_KEY_EXPIRY:
      return OnServerWaitTimedOut(prefix, server);
    case KE_EVT_KEY_EX_REQ: {
      const int code = BeginRotation(prefix, server, data, length);
      if (IsRefusal(code) && OnLayerOne(server)) {
        LOG(INFO) << prefix << " process key exchange request failed.";
        SetKeyExchangeState(KE_STATE_INIT);
      }
      return code;
    }
  }
  return UnknownEvent(prefix, event);
}

int TeskQuicKeyExchangeManager::HandleServerEventInStateWaitAlternativeKeyValid(
    int event, KeyExchangeServerIf* server, const unsigned char* data, uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, server);
  const auto log_with_flags = [&](const char* text) {
    LOG(INFO) << prefix << text << " alternative_key_decrypt_ok_=" << alternative_key_decrypt_ok_
              << " recv_add_new_resp_=" << recv_add_new_resp_;
  };
  switch (event) {
    case KE_EVT_KEY_EXPIRY:
      return OnServerWaitTimedOut(prefix, server);
    case KE_EVT_ALTERNATIVE_KEY_SUCCEED:
      log_with_flags(" recv KE_EVT_ALTERNATIVE_KEY_SUCCEED.");
      alternative_key_decrypt_ok_ = true;
      if (recv_add_new_resp_) SwitchToNewKey(server);
      return kOk;
    case KE_EVT_RELAY_ADD_NEW_KEY_RESP:
      log_with_flags(" recv KE_EVT_RELAY_ADD_NEW_KEY_RESP.");
      recv_add_new_resp_ = true;
      if (alternative_key_decrypt_ok_) {
        SwitchToNewKey(server);
        recv_add_new_resp_ = false;
      }
      return kOk;
    case KE_EVT_KEY_EX_REQ: {
      const int code = BeginRotation(prefix, server, data, length);
      if (IsRefusal(code) && OnLayerOne(server)) GiveUpConnection(server);
      return code;
    }
  }
  return UnknownEvent(prefix, event);
}

int TeskQuicKeyExchangeManager::HandleServerEventInStateWaitClientSaveDbOk(
    int event, KeyExchangeServerIf* server, const unsigned char* data, uint32_t length) {
  const LogPrefix prefix = HandlerPrefix(__func__, server);
  if (event == KE_EVT_KEY_EXPIRY) return OnServerWaitTimedOut(prefix, server);
  if (event != KE_EVT_CLIENT_SAVE_DB_OK_IND) return UnknownEvent(prefix, event);

  const auto indication = ParseOrDrop<ClientSaveDbOkInd>(prefix, data, length);
  if (!indication) return kTruncated;
  LOG(INFO) << prefix << " recv KE_EVT_CLIENT_SAVE_DB_OK_IND. host_id: 0x"
            << Hex{indication->host_id} << " client_nonce:" << BinToHex(indication->client_nonce);

  // The client has the new keys for good, so a failed write cannot undo the rotation.
  const bool reported = ReportConfirmedKeys(prefix, server);
  KeepCurrentKeysAsOld();
  LOG_IF(INFO, reported) << prefix << " SaveOldKey succeed.";
  RestartKeyTimer(server, KeyLifetime());
  SetKeyExchangeState(KE_STATE_INIT);
  return kOk;
}

int TeskQuicKeyExchangeManager::BeginRotation(const LogPrefix& prefix, KeyExchangeServerIf* server,
                                              const unsigned char* data, uint32_t length) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << prefix << " recv KE_EVT_KEY_EX_REQ.";
  if (const int code = OnEventKeyExchangeReq(server, data, length)) return code;
  if (key_exchange_state_ != KE_STATE_WAIT_ALTERNATIVE_KEY_VALID) {
    SetKeyExchangeState(KE_STATE_WAIT_ALTERNATIVE_KEY_VALID);
  }
  RestartKeyTimer(server, kRotationWindowSeconds);
  return kOk;
}

int TeskQuicKeyExchangeManager::OnEventKeyExchangeReq(KeyExchangeServerIf* server,
                                                      const unsigned char* data, uint32_t length) {
  const std::string_view request = base::AsChars(base::AsBytes(data, length));
  if (const int code = HandleKeyExchangeReq(server, request.data(), length)) return code;

  if (OnLayerOne(server)) {
    recv_add_new_resp_ = false;
    server->TrySendAddNewKeyToRelay(transport_key_.size(), auth_key_.size(), transport_key_,
                                    auth_key_);
  } else if (server->db()->SaveNewKey(server->connection_id(), transport_key_, auth_key_) !=
             kry::DatabaseServiceIf::kSuccess) {
    // Standard error shows it even when the log cannot be written: the disk may be full.
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << LogPrefix{__func__, server}
                                     << " SaveNewKey failed. The store cannot keep the new keys, "
                                        "so a restart would not know them.";
    server->OnSaveDBError();
  }
  // The encrypter keeps the old key until the client is known to hold the new one.
  server->ResetAlternativeDecrypter(transport_key_);
  return kOk;
}

// The ping is the first packet under the new key, which tells the client to store it.
void TeskQuicKeyExchangeManager::SwitchToNewKey(KeyExchangeServerIf* server) {
  server->ResetEncrypter(transport_key_);
  SendPingToClient(server);
  SetKeyExchangeState(KE_STATE_WAIT_CLIENT_SAVE_DB_OK);
  alternative_key_decrypt_ok_ = false;
}

bool TeskQuicKeyExchangeManager::ReportConfirmedKeys(const LogPrefix& prefix,
                                                     KeyExchangeServerIf* server) {
  if (OnLayerOne(server)) {
    server->TrySendSetCurrentKeyToRelay();
    return true;
  }
  if (server->db()->SaveOldKey(server->connection_id(), transport_key_, auth_key_) ==
      kry::DatabaseServiceIf::kSuccess) {
    return true;
  }
  LOG_IF(ERROR, WITHIN_LOG_RATE())
      << prefix << " SaveOldKey failed. The store cannot keep the confirmed keys.";
  server->OnSaveDBError();
  return false;
}

int TeskQuicKeyExchangeManager::OnServerWaitTimedOut(const LogPrefix& prefix,
                                                     KeyExchangeServerIf* server) {
  LOG(INFO) << prefix << " recv KE_EVT_KEY_EXPIRY.";
  if (OnLayerOne(server)) {
    GiveUpConnection(server);
    return kOk;
  }
  // The device's next hello confirms the rotation or rolls it back.
  LOG(INFO) << prefix << " trigger UE to reconnect.";
  RestartKeyTimer(server, kRotationWindowSeconds);
  server->RequestL2ToReconnect(server->connection_id());
  return kOk;
}

void TeskQuicKeyExchangeManager::GiveUpConnection(KeyExchangeServerIf* server) {
  server->OnConnectionTimeoutEvt(net::QUIC_CONNECTION_TIMED_OUT);
  SetKeyExchangeState(KE_STATE_INIT);
}
