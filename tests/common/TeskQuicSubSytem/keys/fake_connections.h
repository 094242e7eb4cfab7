#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/dbservice/database_service_if.h"

namespace test {

inline constexpr uint32_t kHostId = 0x01020304;
inline constexpr uint64_t kConnectionId = uint64_t{kHostId} << 32 | 7;

struct Keys {
  std::string master, transport, old_transport, auth, old_auth;

  friend bool operator==(const Keys&, const Keys&) = default;
};

struct Message {
  uint8_t type;
  std::string bytes;
  std::string key;
};

// One connection's keys in memory, with reads and writes that can be made to fail.
class FakeStore : public kry::DatabaseServiceIf {
 public:
  int GetNextHopInfo(uint64_t, NextHopInfo&) override { return kFailure; }
  bool SaveNextSendHopInfo(uint64_t, uint64_t) override { return false; }
  bool SaveNextRecvHopInfo(uint64_t, uint64_t) override { return false; }

  int LoadCipherSuite(uint64_t id, std::string& text) override {
    text = suite;
    return id == kConnectionId ? kSuccess : kFailure;
  }
  int LoadAllKey(uint64_t, std::string& master, std::string& transport, std::string& old_transport,
                 int64_t& start, std::string& auth, std::string& old_auth) override {
    std::tie(master, transport, old_transport, auth, old_auth) =
        std::tie(keys.master, keys.transport, keys.old_transport, keys.auth, keys.old_auth);
    start = start_time;
    return broken ? kFailure : kSuccess;
  }
  int SaveAllKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    SaveNewKey(id, transport, auth);
    return SaveOldKey(id, transport, auth);
  }
  int SaveNewKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    if (broken || id != kConnectionId) return kFailure;
    std::tie(keys.transport, keys.auth) = std::tie(transport, auth);
    return kSuccess;
  }
  int SaveOldKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    if (broken || id != kConnectionId) return kFailure;
    std::tie(keys.old_transport, keys.old_auth) = std::tie(transport, auth);
    return kSuccess;
  }

  Keys keys;
  std::string suite = "1";
  int64_t start_time = 0;
  bool broken = false;
};

// A connection with its key manager. It notes what the manager asks of it, and marks each message
// with the key that would protect it.
template <typename Interface>
class FakeConnection : public Interface {
 public:
  FakeConnection(int layer, const Keys& keys)
      : encrypter(keys.old_transport), decrypter(keys.old_transport), layer_(layer) {
    store.keys = keys;
    manager.ReadKeyFromDB(kConnectionId, &store);
    options.Set(TESK_TAG_HOST_ID, kHostId);
  }
  virtual ~FakeConnection() = default;

  uint64_t connection_id() const override { return kConnectionId; }
  const char* WorkModeName() const override { return "FGW"; }
  int getLayer() const override { return layer_; }
  kry::DatabaseServiceIf* db() const override { return &store; }
  TeskConnectionOption* getTeskConnectionOption() override { return &options; }

  void SendTransferMessage(uint8_t type, const char* data, uint32_t length) override {
    outbox.push_back({type, {data, length}, encrypter});
    Note("send" + std::to_string(type) + ":" + std::to_string(length));
  }
  bool ResetEncrypter(const std::string& key) override {
    encrypter = key;
    Note("encrypter");
    return true;
  }
  bool ResetAlternativeDecrypter(const std::string& key) override {
    alternative = key;
    Note("alternative");
    return true;
  }
  // Rounded up, since the wall clock may tick between the manager's two readings.
  void SetConnectionTimeout(int idle_seconds) override {
    EXPECT_EQ(idle_seconds, 60);
    Note("timer:" + std::to_string((manager.GetKeyRemainTimeUntilNow() + 9) / 10 * 10));
  }
  void OnConnectionTimeoutEvt(net::QuicErrorCode error) override {
    Note("close:" + std::to_string(error));
  }
  void OnSaveDBError() override { Note("db-error"); }

  // The bytes are copied to a block of their exact size, where a sanitizer sees any overrun.
  int Raise(int event, const std::string& bytes = {}) {
    const std::vector<unsigned char> data(bytes.begin(), bytes.end());
    return Dispatch(event, data.data(), data.size());
  }

  // Opens a message as the transport would, and raises the events that follow.
  void Receive(const Message& message) {
    if (message.key != decrypter) {
      ASSERT_EQ(message.key, alternative) << "no decrypter opens type " << int{message.type};
      decrypter = std::exchange(alternative, {});
      Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
    }
    constexpr int kEventOfType[] = {KE_EVT_KEY_EXPIRED_IND, KE_EVT_PING, KE_EVT_KEY_EX_REQ,
                                    KE_EVT_KEY_EX_RESP, KE_EVT_CLIENT_SAVE_DB_OK_IND};
    Raise(kEventOfType[message.type], message.bytes);
  }

  Message TakeMessage() {
    Message message = outbox.at(0);
    outbox.pop_front();
    return message;
  }
  // The calls since the last time, separated by spaces.
  std::string TakeCalls() { return std::exchange(calls_, {}); }

  int state() const { return manager.key_exchange_state(); }
  Keys keys() const {
    Keys keys;
    manager.GetMasterKey(keys.master);
    manager.GetTransportKey(keys.transport);
    manager.GetOldTransportKey(keys.old_transport);
    manager.GetAuthKey(keys.auth);
    manager.GetOldAuthKey(keys.old_auth);
    return keys;
  }

  TeskQuicKeyExchangeManager manager = TeskQuicKeyExchangeManager::WithPlaceholderKeys();
  mutable FakeStore store;
  TeskConnectionOption options;
  std::deque<Message> outbox;
  std::string encrypter, decrypter, alternative;

 protected:
  void Note(const std::string& call) { calls_ += (calls_.empty() ? "" : " ") + call; }

 private:
  virtual int Dispatch(int event, const unsigned char* data, uint32_t length) = 0;

  const int layer_;
  std::string calls_;
};

// On layer 1 `store` plays the relay's key record.
class FakeServer : public FakeConnection<KeyExchangeServerIf> {
 public:
  using FakeConnection::FakeConnection;

  kry::DatabaseServiceIf* db() const override {
    EXPECT_EQ(getLayer(), 2) << "a gateway has no store";
    return &store;
  }
  void TrySendAddNewKeyToRelay(uint32_t transport_length, uint32_t auth_length,
                               const std::string& transport, const std::string& auth) override {
    store.SaveNewKey(kConnectionId, transport.substr(0, transport_length),
                     auth.substr(0, auth_length));
    Note("relay-add");
  }
  void TrySendSetCurrentKeyToRelay() override {
    store.SaveOldKey(kConnectionId, store.keys.transport, store.keys.auth);
    Note("relay-set");
  }
  void RequestL2ToReconnect(uint64_t id) override {
    EXPECT_EQ(id, kConnectionId);
    Note("reconnect");
  }

 private:
  int Dispatch(int event, const unsigned char* data, uint32_t length) override {
    return manager.HandleServerEvent(event, this, data, length);
  }
};

class FakeClient : public FakeConnection<KeyExchangeClientIf> {
 public:
  using FakeConnection::FakeConnection;

  uint32_t tag_host_id() const override { return kHostId; }

 private:
  int Dispatch(int event, const unsigned char* data, uint32_t length) override {
    return manager.HandleClientEvent(event, this, data, length);
  }
};

}  // namespace test
