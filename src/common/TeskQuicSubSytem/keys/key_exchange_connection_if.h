#pragma once

#include <cstdint>
#include <string>

#include "net/quic/quic_error_codes.h"

namespace kry {
class DatabaseServiceIf;
}

class TeskConnectionOption;

// What a key manager needs of the connection that owns it, on that connection's thread. No call
// may destroy the manager before it returns.
class KeyExchangeConnectionIf {
 public:
  virtual uint64_t connection_id() const = 0;

  // Those of the connection's engine. A layer-1 server connection is never asked for its store.
  virtual const char* WorkModeName() const = 0;
  virtual int getLayer() const = 0;
  virtual kry::DatabaseServiceIf* db() const = 0;

  // The handshake stream's own set, or null without a session. On a server it holds the client's
  // hello and feeds the answer; on a client it holds the last answer.
  virtual TeskConnectionOption* getTeskConnectionOption() = 0;

  // `data` is valid during the call.
  virtual void SendTransferMessage(uint8_t type, const char* data, uint32_t length) = 0;

  virtual bool ResetEncrypter(const std::string& transport_key) = 0;
  virtual bool ResetAlternativeDecrypter(const std::string& transport_key) = 0;

  // Also restarts the overall deadline, which is the key timer, from the key's remaining time.
  virtual void SetConnectionTimeout(int idle_seconds) = 0;
  virtual void OnConnectionTimeoutEvt(net::QuicErrorCode error) = 0;
  virtual void OnSaveDBError() = 0;

 protected:
  ~KeyExchangeConnectionIf() = default;
};

// The server connection as its key manager sees it.
class KeyExchangeServerIf : public KeyExchangeConnectionIf {
 public:
  // Layer 1. The relay's acceptance comes back as KE_EVT_RELAY_ADD_NEW_KEY_RESP.
  virtual void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                                       const std::string& transport_key,
                                       const std::string& auth_key) = 0;
  virtual void TrySendSetCurrentKeyToRelay() = 0;

  // Layer 2. Passed on to the server endpoint.
  virtual void RequestL2ToReconnect(uint64_t connection_id) = 0;

 protected:
  ~KeyExchangeServerIf() = default;
};

// The client connection as its key manager sees it.
class KeyExchangeClientIf : public KeyExchangeConnectionIf {
 public:
  virtual uint32_t tag_host_id() const = 0;

 protected:
  ~KeyExchangeClientIf() = default;
};
