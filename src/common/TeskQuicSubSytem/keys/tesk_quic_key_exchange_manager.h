#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/cipher_suite.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_codes.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"

namespace key_exchange {
struct LogPrefix;
}

struct QC_CONNECTION_PARAM;
struct RefreshJWTReqHeader;

// The keys of one connection: it stores them, authenticates the hellos with them and rotates them
// in band. Owned by its server or client connection; that connection's thread only.
//
// Keys and nonces are raw bytes. From the start of a rotation until its confirmation the current
// keys are the new ones and the "old" keys the last confirmed; at all other times both are equal.
class TeskQuicKeyExchangeManager {
 public:
  // The key time left while a rotation runs or is due.
  static constexpr int64_t kRotationWindowSeconds = 20;

  TeskQuicKeyExchangeManager(std::string master_key, std::string auth_key,
                             std::string transport_key, CIPHER_SUITE cipher_suite);
  explicit TeskQuicKeyExchangeManager(CIPHER_SUITE cipher_suite);
  // What a connection starts with: system:placeholder_key as all three keys, and the first suite.
  static TeskQuicKeyExchangeManager WithPlaceholderKeys();

  // Loading. A failed read is logged and leaves the keys as they were.
  void ReadKeyFromDB(uint64_t connection_id, kry::DatabaseServiceIf* db);
  // `key_block` must hold the master key, the current and the previous transport key, the current
  // and the previous authentication key and the suite's decimal text, back to back.
  void SaveKeyFromRelay(const char* key_block, uint32_t master_key_length,
                        uint32_t transport_key_length, uint32_t auth_key_length,
                        uint64_t remaining_seconds, uint32_t cipher_suite_length);

  void GetVersion(std::string& out) const { out = version_; }
  void SetCipherSuite(const CIPHER_SUITE& suite) { cipher_suite_ = suite; }
  void GetCipherSuite(CIPHER_SUITE& out) const { out = cipher_suite_; }
  void SetMasterKey(const std::string& key);
  void GetMasterKey(std::string& out) const { out = master_key_; }
  void SetTransportKey(const std::string& key) { transport_key_ = key; }
  void GetTransportKey(std::string& out) const { out = transport_key_; }
  void SetOldTransportKey(const std::string& key) { old_transport_key_ = key; }
  void GetOldTransportKey(std::string& out) const { out = old_transport_key_; }
  void SetAuthKey(const std::string& key) { auth_key_ = key; }
  void GetAuthKey(std::string& out) const { out = auth_key_; }
  void SetOldAuthKey(const std::string& key) { old_auth_key_ = key; }
  void GetOldAuthKey(std::string& out) const { out = old_auth_key_; }
  void SetDeviceAuthNonce(const std::string& nonce) { device_auth_nonce_ = nonce; }
  void GetDeviceAuthNonce(std::string& out) const { out = device_auth_nonce_; }
  void SetClientNonce(const std::string& nonce) { client_nonce_ = nonce; }
  void GetClientNonce(std::string& out) const { out = client_nonce_; }
  void SetKtNonce(const std::string& nonce) { kt_nonce_ = nonce; }
  void GetktNonce(std::string& out) const { out = kt_nonce_; }
  void SetKaNonce(const std::string& nonce) { ka_nonce_ = nonce; }
  void GetkaNonce(std::string& out) const { out = ka_nonce_; }
  void SetPeerPubKey(const std::string& key) { peer_pub_key_ = key; }
  void GetPeerPubKey(std::string& out) const { out = peer_pub_key_; }
  void SetHandshakeAuthJWT(const std::string& token) { handshake_auth_jwt_ = token; }
  void GetHandshakeAuthJWT(std::string& out) const { out = handshake_auth_jwt_; }
  void SetHandshakeJWTPublicKey(const std::string& key) { handshake_jwt_public_key_ = key; }
  void GetHandshakeJWTPublicKey(std::string& out) const { out = handshake_jwt_public_key_; }
  void SetHandshakeJWTPrivateKey(const std::string& key) { handshake_jwt_private_key_ = key; }
  void GetHandshakeJWTPrivateKey(std::string& out) const { out = handshake_jwt_private_key_; }

  // The key lifetime, in seconds of the wall clock. The remaining time is negative once expired.
  int64_t GetKeyRemainTimeUntilNow() const;
  void SetKeyRemainTime(int64_t seconds);
  int64_t GetAbsoluteExpiryTime() const { return absolute_expiry_time_; }
  void SetAbsoluteExpiryTime(int64_t time) { absolute_expiry_time_ = time; }
  // Looks at the validity that was last set, not at the clock.
  bool IsKeyExpired() const { return remain_valid_time_ < kRotationWindowSeconds; }

  int key_exchange_state() const { return key_exchange_state_; }
  void SetKeyExchangeState(int state);

  // False, with `out` untouched, when the option is absent or too long.
  static bool GetStringFromOption(TeskConnectionOption* options, TESK_TAG_TYPE tag,
                                  std::string& out);
  static std::string BinToHex(std::string_view bytes);

  // Hello authentication, client side. The request's options must hold the host id.
  void AddDeviceAuthInfo(QC_CONNECTION_PARAM& param);
  void AddDeviceCommonAuthInfo(QC_CONNECTION_PARAM& param);
  bool VerifyServerCommonAuthInfo(KeyExchangeClientIf* client);

  // Hello authentication, server side. The checks return 0 or a QC_ERROR_TYPE. On success
  // VerifyDeviceAuthInfo also installs the encrypter, and confirms or rolls back a rotation that
  // was cut off.
  int32_t VerifyDeviceAuthInfo(KeyExchangeServerIf* server);
  int32_t VerifyDeviceCommonAuthInfo(KeyExchangeServerIf* server);
  void AddServerAuthInfo(KeyExchangeServerIf* server);
  void AddServerCommonAuthInfo(KeyExchangeServerIf* server);
  // There is no token verifier: every token is refused and every refresh request dropped.
  bool VerifyHandshakeAuthJWT(KeyExchangeServerIf* server, uint32_t host_id,
                              const std::string& token, std::string& user_principal_name);
  void RotationHandshakeAuthJWT(KeyExchangeServerIf* server, const RefreshJWTReqHeader* request);

  // The rotation's transfer messages. Results are the codes of `key_exchange`.
  void SendKeyExpiredInd(KeyExchangeServerIf* server);
  void SendPingToClient(KeyExchangeServerIf* server);
  void SendKeyExchangeResp(KeyExchangeServerIf* server, uint32_t host_id, int result);
  int VerifyKeyExchangeReqMsg(KeyExchangeServerIf* server, const char* data, uint32_t length);
  int HandleKeyExchangeReq(KeyExchangeServerIf* server, const char* data, uint32_t length);
  void SendPingToServer(KeyExchangeClientIf* client);
  void SendSaveDbOkInd(KeyExchangeClientIf* client);
  void SendKeyExchangeReq(KeyExchangeClientIf* client);
  int VerifyKeyExchangeRespMsg(KeyExchangeClientIf* client, const char* data, uint32_t length);
  int HandleKeyExchangeResp(KeyExchangeClientIf* client, const char* data, uint32_t length);

  // The rotation's state machines. `event` is a KeyExchangeEvent; `data` is null for an event
  // without a message. The result only documents the outcome.
  int HandleServerEvent(int event, KeyExchangeServerIf* server, const unsigned char* data,
                        uint32_t length);
  int HandleClientEvent(int event, KeyExchangeClientIf* client, const unsigned char* data,
                        uint32_t length);

 private:
  // A step that several operations share logs under the name of the one that runs it.
  using LogPrefix = key_exchange::LogPrefix;

  static int64_t KeyLifetime();
  static int64_t ExpiryAfter(int64_t seconds);
  // Gives the key `seconds` to live and moves the connection's deadline to match.
  void RestartKeyTimer(KeyExchangeConnectionIf* connection, int64_t seconds);
  static void RestartTimeouts(KeyExchangeConnectionIf* connection);

  static bool OnLayerOne(const KeyExchangeConnectionIf* connection);
  static std::optional<uint32_t> HostIdInHello(KeyExchangeConnectionIf* connection);
  bool TokenIsAcceptable(const LogPrefix& prefix, KeyExchangeServerIf* server, uint32_t host_id);

  // Replaces both current keys, or neither.
  bool DeriveKeys(const LogPrefix& prefix, std::string_view peer_public_key,
                  std::string_view kt_nonce, std::string_view ka_nonce);
  void KeepCurrentKeysAsOld();
  void RollBackToOldKeys(const LogPrefix& prefix, KeyExchangeServerIf* server);
  // Tells the relay, or on layer 2 the store. False when the store's write failed.
  bool ReportConfirmedKeys(const LogPrefix& prefix, KeyExchangeServerIf* server);

  static bool ConsumePing(const LogPrefix& prefix, int event, const unsigned char* data,
                          uint32_t length);
  int UnknownEvent(const LogPrefix& prefix, int event) const;
  int UnknownState(const LogPrefix& prefix) const;

  // The server's machine. The first returns 1 when it consumed the event.
  int ServerAllStateProcessing(int event, KeyExchangeServerIf* server, const unsigned char* data,
                               uint32_t length);
  int HandleServerEventInInitState(int event, KeyExchangeServerIf* server,
                                   const unsigned char* data, uint32_t length);
  int HandleServerEventInStateWaitKeyExchangeReq(int event, KeyExchangeServerIf* server,
                                                 const unsigned char* data, uint32_t length);
  int HandleServerEventInStateWaitAlternativeKeyValid(int event, KeyExchangeServerIf* server,
                                                      const unsigned char* data, uint32_t length);
  int HandleServerEventInStateWaitClientSaveDbOk(int event, KeyExchangeServerIf* server,
                                                 const unsigned char* data, uint32_t length);
  int BeginRotation(const LogPrefix& prefix, KeyExchangeServerIf* server, const unsigned char* data,
                    uint32_t length);
  int OnEventKeyExchangeReq(KeyExchangeServerIf* server, const unsigned char* data,
                            uint32_t length);
  void SwitchToNewKey(KeyExchangeServerIf* server);
  int OnServerWaitTimedOut(const LogPrefix& prefix, KeyExchangeServerIf* server);
  void GiveUpConnection(KeyExchangeServerIf* server);

  // The client's machine.
  int ClientAllStateProcessing(int event, KeyExchangeClientIf* client, const unsigned char* data,
                               uint32_t length);
  int HandleClientEventInInitState(int event, KeyExchangeClientIf* client,
                                   const unsigned char* data, uint32_t length);
  int HandleClientEventInStateWaitKeyExchangeResp(int event, KeyExchangeClientIf* client,
                                                  const unsigned char* data, uint32_t length);
  int HandleClientEventInStateWaitNewKeyDecryptOk(int event, KeyExchangeClientIf* client,
                                                  const unsigned char* data, uint32_t length);
  int OnClientWaitTimedOut(const LogPrefix& prefix, KeyExchangeClientIf* client);
  void GiveUpConnection(KeyExchangeClientIf* client);

  std::string version_ = "orvel.prov.0.1";
  CIPHER_SUITE cipher_suite_;
  std::string device_auth_nonce_;
  std::string client_nonce_;
  std::string ka_nonce_;
  std::string kt_nonce_;
  std::string master_key_;
  std::string transport_key_;
  std::string auth_key_;
  std::string old_transport_key_;
  std::string old_auth_key_;
  std::string peer_pub_key_;
  std::string handshake_auth_jwt_;
  std::string handshake_jwt_public_key_;
  std::string handshake_jwt_private_key_;
  int64_t absolute_expiry_time_;
  int64_t remain_valid_time_;
  int key_exchange_state_ = KE_STATE_INIT;
  bool rollback_to_old_key_ = false;
  // The server's encrypter switches once both are true. Layer 2 has no relay to wait for.
  bool recv_add_new_resp_ = true;
  bool alternative_key_decrypt_ok_ = false;
};
