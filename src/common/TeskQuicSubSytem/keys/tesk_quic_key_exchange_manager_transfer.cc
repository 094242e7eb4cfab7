// Sends, checks and handles the transfer messages of a key rotation.

#include <utility>

#include "base/log_rate_limiter.h"
#include "common/SharedOutInterface/transfer_message_type.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"

using namespace key_exchange;

namespace {

void Send(KeyExchangeConnectionIf* connection, uint8_t type, const auto& message) {
  const std::string bytes = message.Serialize();
  connection->SendTransferMessage(type, bytes.data(), bytes.size());
}

// Adds the own public key and proves it, with `nonce`, under the master key.
void Sign(auto& message, std::string_view master_key, std::string_view nonce) {
  const TeskQuicEncrypterIF crypto;
  crypto.GetEcdhAlgorithmName(message.ecdh_algorithm);
  crypto.GetEcdhPublicKey(message.public_key);
  crypto.GenerateKeyRotationAuthData(master_key, message.host_id, nonce, message.public_key,
                                     message.auth_data);
}

// Anyone can compute with an empty key, so it proves nothing.
bool IsAuthentic(const auto& message, std::string_view master_key, std::string_view nonce) {
  std::string expected;
  return !master_key.empty() &&
         TeskQuicEncrypterIF().GenerateKeyRotationAuthData(master_key, message.host_id, nonce,
                                                           message.public_key, expected) &&
         TeskQuicEncrypterIF::AuthDataMatches(expected, message.auth_data);
}

std::string Describe(const KeyExchangeReq& request) {
  constexpr auto hex = TeskQuicKeyExchangeManager::BinToHex;
  return " client_nonce: " + hex(request.client_nonce) +
         " device_ecdh_pub_key: " + hex(request.public_key) +
         " kt_nonce: " + hex(request.kt_nonce) + " ka_nonce: " + hex(request.ka_nonce) +
         " calc_client_auth_data: " + kHidden;
}

std::string Describe(const KeyExchangeResp& response) {
  constexpr auto hex = TeskQuicKeyExchangeManager::BinToHex;
  return " server_nonce: " + hex(response.server_nonce) +
         " server_ecdh_pub_key: " + hex(response.public_key) + " calc_server_auth_data: " + kHidden;
}

struct RequiredField {
  const std::string& value;
  int code;
  const char* complaint;
};

// The code of the first field that is empty, or kOk.
int FirstMissing(const LogPrefix& prefix, uint32_t host_id,
                 std::initializer_list<RequiredField> fields) {
  for (const RequiredField& field : fields) {
    if (!field.value.empty()) continue;
    LOG_IF(INFO, WITHIN_LOG_RATE()) << prefix << " host_id: 0x" << Hex{host_id} << field.complaint;
    return field.code;
  }
  return kOk;
}

}  // namespace

void TeskQuicKeyExchangeManager::SendKeyExpiredInd(KeyExchangeServerIf* server) {
  const std::optional<uint32_t> host_id = HostIdInHello(server);
  if (!host_id) return;
  KEY_LOG(server) << " accessLog: Send KeyExpiredInd to client. host_id: 0x" << Hex{*host_id};
  Send(server, kMsgKeyExpiredInd, KeyExpiredInd{*host_id});
}

void TeskQuicKeyExchangeManager::SendPingToClient(KeyExchangeServerIf* server) {
  const std::optional<uint32_t> host_id = HostIdInHello(server);
  if (!host_id) return;
  KEY_LOG(server) << " accessLog: Send ping to client. host_id: 0x" << Hex{*host_id}
                  << " client_nonce:" << BinToHex(client_nonce_);
  Send(server, kMsgPingWithClientNonce, PingWithClientNonce{*host_id, client_nonce_});
}

void TeskQuicKeyExchangeManager::SendPingToServer(KeyExchangeClientIf* client) {
  const uint32_t host_id = client->tag_host_id();
  KEY_LOG(client) << " accessLog: Send ping to server. host_id: 0x" << Hex{host_id}
                  << " client_nonce:" << BinToHex(client_nonce_);
  Send(client, kMsgPingWithClientNonce, PingWithClientNonce{host_id, client_nonce_});
}

void TeskQuicKeyExchangeManager::SendSaveDbOkInd(KeyExchangeClientIf* client) {
  const uint32_t host_id = client->tag_host_id();
  KEY_LOG(client) << " accessLog: Send ClientSaveDbOkInd to server. host_id: 0x" << Hex{host_id}
                  << " client_nonce:" << BinToHex(client_nonce_);
  Send(client, kMsgClientSaveDbOkInd, ClientSaveDbOkInd{host_id, client_nonce_});
}

void TeskQuicKeyExchangeManager::SendKeyExchangeReq(KeyExchangeClientIf* client) {
  for (std::string* nonce : {&client_nonce_, &kt_nonce_, &ka_nonce_}) {
    TeskQuicEncrypterIF().GetRandom(kNonceLength, *nonce);
  }
  KeyExchangeReq request;
  request.host_id = client->tag_host_id();
  request.version = version_;
  request.cipher_suite = getCipherName(cipher_suite_);
  request.client_nonce = client_nonce_;
  request.kt_nonce = kt_nonce_;
  request.ka_nonce = ka_nonce_;
  Sign(request, master_key_, client_nonce_);

  KEY_LOG(client) << " accessLog: Send KeyExchangeReq to server. ";
  KEY_LOG(client) << " key rotation, host_id: 0x" << Hex{request.host_id} << Describe(request);
  Send(client, kMsgKeyExchangeReq, request);
}

int TeskQuicKeyExchangeManager::VerifyKeyExchangeReqMsg(KeyExchangeServerIf* server,
                                                        const char* data, uint32_t length) {
  const LogPrefix prefix{__func__, server, " , "};
  const auto request = ParseOrDrop<KeyExchangeReq>(prefix, data, length);
  if (!request) return kTruncated;
  return FirstMissing(
      prefix, request->host_id,
      {{request->auth_data, kNoAuthData, " No authentication info in KeyExchangeReq."},
       {request->client_nonce, kNoClientNonce, " No client nonce info in KeyExchangeReq."},
       {request->public_key, kBadPublicKey, " No device ECDH public key in KeyExchangeReq."},
       {request->kt_nonce, kNoKtNonce, " No kt nonce in KeyExchangeReq."},
       {request->ka_nonce, kNoKaNonce, " No ka nonce in KeyExchangeReq."}});
}

int TeskQuicKeyExchangeManager::HandleKeyExchangeReq(KeyExchangeServerIf* server, const char* data,
                                                     uint32_t length) {
  const LogPrefix prefix{__func__, server};
  const auto request = ParseOrDrop<KeyExchangeReq>(prefix, data, length);
  if (!request) return kTruncated;
  const auto answer = [&](int result) {
    SendKeyExchangeResp(server, request->host_id, result);
    return result;
  };
  if (const int code = VerifyKeyExchangeReqMsg(server, data, length)) return answer(code);

  LOG_IF(INFO, WITHIN_LOG_RATE()) << prefix << " key rotation req, host_id: 0x"
                                  << Hex{request->host_id} << Describe(*request);
  if (!IsAuthentic(*request, master_key_, request->client_nonce)) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << prefix << " accessLog: client key rotation authentication failed.";
    answer(kAuthMismatch);
    return kRequestNotAuthentic;
  }
  LOG_IF(INFO, WITHIN_LOG_RATE()) << prefix
                                  << " accessLog: client key rotation authentication succeed.";

  if (!DeriveKeys({__func__, server, " key rotation req,"}, request->public_key, request->kt_nonce,
                  request->ka_nonce)) {
    return answer(kBadPublicKey);
  }
  client_nonce_ = request->client_nonce;
  return answer(kOk);
}

void TeskQuicKeyExchangeManager::SendKeyExchangeResp(KeyExchangeServerIf* server, uint32_t host_id,
                                                     int result) {
  KeyExchangeResp response;
  response.host_id = host_id;
  response.result = result;
  response.version = version_;
  response.cipher_suite = getCipherName(cipher_suite_);
  response.client_nonce = client_nonce_;
  // A refusal carries none of these, but is as long as if it did.
  TeskQuicEncrypterIF().GetRandom(kNonceLength, response.server_nonce);
  Sign(response, master_key_, response.server_nonce);

  if (result == kOk) {
    KEY_LOG(server) << " key rotation resp, host_id: 0x " << Hex{host_id}
                    << " client_nonce: " << BinToHex(client_nonce_) << Describe(response);
  } else {
    KEY_LOG_RATIONED(server) << " key rotation resp, host_id: 0x" << Hex{host_id}
                             << " client_nonce: " << BinToHex(client_nonce_);
  }
  KEY_LOG_RATIONED(server) << " accessLog: Send KeyExchangeResp to client. host_id: 0x"
                           << Hex{host_id} << " result:" << result;
  Send(server, kMsgKeyExchangeResp, response);
}

int TeskQuicKeyExchangeManager::VerifyKeyExchangeRespMsg(KeyExchangeClientIf* client,
                                                         const char* data, uint32_t length) {
  const LogPrefix prefix{__func__, client};
  const auto response = ParseOrDrop<KeyExchangeResp>(prefix, data, length);
  if (!response) return kTruncated;
  if (response->host_id != client->tag_host_id()) {
    LOG(INFO) << prefix << " incoming host_id: 0x" << Hex{response->host_id} << " tag_host_id: 0x"
              << Hex{client->tag_host_id()};
    return kWrongHostId;
  }
  // The result is not read: a refusal shows as missing authentication data.
  return FirstMissing(
      prefix, response->host_id,
      {{response->auth_data, kNoAuthData, " No authentication info in KeyExchangeResp."},
       {response->client_nonce, kNoClientNonce, " No client nonce info in KeyExchangeResp."},
       {response->server_nonce, kNoServerNonce, " No server nonce info in KeyExchangeResp."},
       {response->public_key, kBadPublicKey, " No device ECDH public key in KeyExchangeResp."}});
}

int TeskQuicKeyExchangeManager::HandleKeyExchangeResp(KeyExchangeClientIf* client, const char* data,
                                                      uint32_t length) {
  const LogPrefix prefix{__func__, client};
  const auto response = ParseOrDrop<KeyExchangeResp>(prefix, data, length);
  if (!response) return kTruncated;
  const auto refuse = [&prefix](int code) {
    LOG(INFO) << prefix << " accessLog: server key rotation authentication failed.";
    return code;
  };
  if (const int code = VerifyKeyExchangeRespMsg(client, data, length)) return refuse(code);

  LOG(INFO) << prefix << " key rotation resp, host_id: 0x" << Hex{response->host_id}
            << " client_nonce: " << BinToHex(client_nonce_) << Describe(*response)
            << " incoming_server_auth_data: " << kHidden;
  if (!IsAuthentic(*response, master_key_, response->server_nonce)) return refuse(kAuthMismatch);
  LOG(INFO) << prefix << " accessLog: server key rotation authentication succeed.";

  const bool derived = DeriveKeys({__func__, client, " key rotation resp,"}, response->public_key,
                                  kt_nonce_, ka_nonce_);
  return derived ? kOk : kBadPublicKey;
}

bool TeskQuicKeyExchangeManager::DeriveKeys(const LogPrefix& prefix,
                                            std::string_view peer_public_key,
                                            std::string_view kt_nonce, std::string_view ka_nonce) {
  const TeskQuicEncrypterIF crypto;
  std::string secret, transport_key, auth_key;
  if (!crypto.CalculateMasterKey(peer_public_key, secret) ||
      !crypto.GetTransportKey(secret, kt_nonce, transport_key) ||
      !crypto.GetAuthKey(secret, ka_nonce, auth_key)) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << prefix << " no keys can be derived from the peer's public key.";
    return false;
  }
  transport_key_ = std::move(transport_key);
  auth_key_ = std::move(auth_key);
  LOG(INFO) << prefix << " new_negociated_key:" << kHidden << " new transport_key:" << kHidden
            << " new auth_key:" << kHidden;
  return true;
}
