#pragma once

enum KeyExchangeState : int {
  KE_STATE_INIT = 0,
  // Server.
  KE_STATE_WAIT_KEY_EX_REQ = 2,
  KE_STATE_WAIT_ALTERNATIVE_KEY_VALID = 3,
  KE_STATE_WAIT_CLIENT_SAVE_DB_OK = 4,
  // Client.
  KE_STATE_WAIT_KEY_EX_RESP = 5,
  KE_STATE_WAIT_NEW_KEY_DECRYPT_OK = 6,
};

enum KeyExchangeEvent : int {
  KE_EVT_KEY_EXPIRY = 2,
  KE_EVT_PACKET_NUMBER_EXHAUSTED = 3,  // No state handles it.
  KE_EVT_ALTERNATIVE_KEY_SUCCEED = 9,
  KE_EVT_AUTH_FAILED = 10,
  // These five carry the transfer message that raised them.
  KE_EVT_KEY_EXPIRED_IND = 11,
  KE_EVT_KEY_EX_REQ = 12,
  KE_EVT_KEY_EX_RESP = 13,
  KE_EVT_PING = 14,
  KE_EVT_CLIENT_SAVE_DB_OK_IND = 15,
  KE_EVT_RELAY_ADD_NEW_KEY_RESP = 16,
};

// The results of the key manager's handlers. The numbers overlap, and those of a refused request
// travel in the response.
namespace key_exchange {

inline constexpr int kOk = 0;

// Of a request or a response.
inline constexpr int kNoAuthData = 1;
inline constexpr int kNoClientNonce = 2;
inline constexpr int kBadPublicKey = 4;
inline constexpr int kAuthMismatch = 7;
// Of a request.
inline constexpr int kRequestNotAuthentic = 3;  // Returned where kAuthMismatch is sent.
inline constexpr int kNoKtNonce = 5;
inline constexpr int kNoKaNonce = 6;
// Of a response.
inline constexpr int kNoServerNonce = 3;
inline constexpr int kWrongHostId = 8;
// Of any message. It is dropped: nothing is answered and no state changes.
inline constexpr int kTruncated = -1;
// Of the state machines.
inline constexpr int kStoreFailed = 2;
inline constexpr int kEventNotHandled = 5;

// Whether a request or response was read and found wanting.
constexpr bool IsRefusal(int code) { return code != kOk && code != kTruncated; }

}  // namespace key_exchange
