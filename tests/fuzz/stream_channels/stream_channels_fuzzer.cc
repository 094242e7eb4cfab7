// What a client writes into the fixed streams of its connection, read by the gateway's stream node
// through a real session: control indications, layer-2 frames, connect records, filler and
// protocol messages. The key-exchange transfer messages among the protocol messages go to a
// server's and a client's key manager, as the two ends of a connection hand them on, and each one
// that reads must be written back to the same bytes' meaning.
//
// Input: one byte of settings, then records of a stream byte, a 2-byte little-endian length and
// the bytes. Settings bit 0 starts a rotation at the server and bit 1 one at the client before
// the first record. Stream byte: its low 4 bits pick the stream from kStreams, bit 4 lets the node
// hear of all the bytes at once, bit 5 tells both managers that the new key has opened a packet,
// and bit 6 tells the server's that the relay has taken the new keys. After the input, what the
// node sent towards the relay, which is never connected, is discarded.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_io.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"
#include "common/SharedOutInterface/transfer_message_type.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_codes.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "fuzz/quiet_key_exchange_connection.h"
#include "support/nodes/node_link.h"
#include "support/run_on_loop.h"

namespace {

constexpr uint32_t kHost = 0x105;
constexpr uint64_t kConnection = uint64_t{kHost} << 32;
constexpr net::QuicStreamId kStreams[] = {2, 3, 4, 5, 7, 8, 9, 10, 256, 257, 2, 3, 7, 10, 10, 5};

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "stream channels fault: %s\n", what);
  std::abort();
}

// Whatever reads must read once written, and settle after one round: a refused response keeps the
// room of its authentication data as zeros, which read back as no data.
template <typename Message>
void CheckRewrite(std::string_view bytes) {
  const auto parse = [](const std::string& text) {
    return Message::Parse(base::AsBytes(text.data(), text.size()));
  };
  const std::optional<Message> message = Message::Parse(base::AsBytes(bytes.data(), bytes.size()));
  if (!message) return;
  const std::optional<Message> first = parse(message->Serialize());
  Require(first.has_value(), "a message that was read cannot be read once written");
  const std::string settled = first->Serialize();
  const std::optional<Message> second = parse(settled);
  Require(second.has_value() && second->Serialize() == settled,
          "a message changes each time it is written and read");
}

// Keys in memory, for the client's manager; the gateway's layer 1 keeps none.
class Store final : public kry::DatabaseServiceIf {
 public:
  int GetNextHopInfo(uint64_t, NextHopInfo&) override { return kFailure; }
  bool SaveNextSendHopInfo(uint64_t, uint64_t) override { return false; }
  bool SaveNextRecvHopInfo(uint64_t, uint64_t) override { return false; }
  int LoadAllKey(uint64_t, std::string&, std::string&, std::string&, int64_t&, std::string&,
                 std::string&) override {
    return kFailure;
  }
  int SaveAllKey(uint64_t, const std::string&, const std::string&) override { return kSuccess; }
  int SaveNewKey(uint64_t, const std::string&, const std::string&) override { return kSuccess; }
  int SaveOldKey(uint64_t, const std::string&, const std::string&) override { return kSuccess; }
  int LoadCipherSuite(uint64_t, std::string&) override { return kFailure; }
};

// One end of a connection as its key manager sees it. What it would send goes nowhere.
template <typename Interface>
class End : public test::QuietKeyExchangeConnection<Interface> {
 public:
  End() { options_.Set(TESK_TAG_HOST_ID, kHost); }

  uint64_t connection_id() const override { return kConnection; }
  kry::DatabaseServiceIf* db() const override { return &store_; }
  TeskConnectionOption* getTeskConnectionOption() override { return &options_; }

  TeskQuicKeyExchangeManager manager = TeskQuicKeyExchangeManager::WithPlaceholderKeys();

 private:
  mutable Store store_;
  TeskConnectionOption options_;
};

class Server final : public End<KeyExchangeServerIf> {
 public:
  void TrySendAddNewKeyToRelay(uint32_t, uint32_t, const std::string&,
                               const std::string&) override {}
  void TrySendSetCurrentKeyToRelay() override {}
  void RequestL2ToReconnect(uint64_t) override {}
  int Raise(int event, std::string_view bytes = {}) {
    return manager.HandleServerEvent(event, this, base::AsBytes(bytes.data(), bytes.size()).data(),
                                     static_cast<uint32_t>(bytes.size()));
  }
};

class Client final : public End<KeyExchangeClientIf> {
 public:
  uint32_t tag_host_id() const override { return kHost; }
  int Raise(int event, std::string_view bytes = {}) {
    return manager.HandleClientEvent(event, this, base::AsBytes(bytes.data(), bytes.size()).data(),
                                     static_cast<uint32_t>(bytes.size()));
  }
};

// Hands the transfer messages to the key managers as the server and the client connections do.
class KeyMessages final : public TranferMessageInterface {
 public:
  void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) override {
    const std::string message(data, length);  // A copy, as the connections post it.
    CheckRewrite<key_exchange::KeyExpiredInd>(message);
    CheckRewrite<key_exchange::PingWithClientNonce>(message);
    CheckRewrite<key_exchange::KeyExchangeReq>(message);
    CheckRewrite<key_exchange::KeyExchangeResp>(message);
    switch (type) {
      case kMsgKeyExpiredInd:
        client.Raise(KE_EVT_KEY_EXPIRED_IND, message);
        break;
      case kMsgPingWithClientNonce:
        server.Raise(KE_EVT_PING, message);
        client.Raise(KE_EVT_PING, message);
        break;
      case kMsgKeyExchangeReq:
        server.Raise(KE_EVT_KEY_EX_REQ, message);
        break;
      case kMsgKeyExchangeResp:
        client.Raise(KE_EVT_KEY_EX_RESP, message);
        break;
      case kMsgClientSaveDbOkInd:
        server.Raise(KE_EVT_CLIENT_SAVE_DB_OK_IND, message);
        break;
    }
  }

  Server server;
  Client client;
};

// The gateway, whose relay thread takes what the node sends to the relay, which is not connected.
struct Gateway {
  Gateway() {
    tesk_module_thread_init();
    system = &test::NewSystem(FRONT_GATEWAY_MODE);
  }

  lumoSocketBase& registry() const { return *system->L1LumoSocketBase(); }
  TeskRelayCtrl& relay() const { return *system->L1QuicEngine()->Relay()->GetRelayCtrl(); }

  // What waits for the relay would pile up from input to input, and each input would leave the heap
  // larger than it found it, which has libFuzzer run it again for a leak check that scans the whole
  // heap. Switched off, the link discards what waits at its next write, which a ping sets off.
  void DiscardWhatWaitsForTheRelay() const {
    base::MessageLoop* const relay_thread = TeskRelayCtrl::GetCtrlThreadMain();
    // The requests that the input posted to the relay thread become messages first.
    test::Flush(relay_thread);
    const int enabled = param_relay_enabled.set(0);
    relay().AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_PING, 0).Finish());
    // The list is handed over when the task ends, and the relay thread's own when its task does.
    base::MessageLoop::current()->RunUntilIdle();
    test::Flush(relay_thread);
    test::Flush(relay_thread);
    param_relay_enabled.set(enabled);
    Require(relay().CurrentSendBacklog() == 0 &&
                test::RunOn(relay_thread, [this] { return relay().CurrentSendBacklog(); }) == 0,
            "messages for the relay outlast the input");
  }

  // Lives as long as the threads that use it.
  base::MessageLoop* const loop = new base::MessageLoop;
  TeskQuicSocketSystem* system = nullptr;
};

Gateway& TheGateway() {
  static Gateway* const gateway = new Gateway;
  return *gateway;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Gateway& gateway = TheGateway();
  lumoSocketBase& registry = gateway.registry();
  registry.createSeverLumoNode(kConnection, kHost, {}, {});
  lumoSocketNode* node = registry.getLumoSocketbyQuicConnectionID(kConnection);
  KeyMessages keys;
  {
    test::NodeLink link(registry, kConnection);
    node->GetProtocolMessageCtrl()->RegisterProtocolMessageHandler(&keys);
    node->getL2DataReqSocket(kPriorityStreamData)->EnabledSendDataToRelay();
    node->getL2DataReqSocket(kPriorityDatagramData)->EnabledSendDataToRelay();
    if (data[0] & 1) keys.server.Raise(KE_EVT_KEY_EXPIRY);
    if (data[0] & 2) keys.client.Raise(KE_EVT_KEY_EXPIRY);

    size_t at = 1;
    while (at + 3 <= size) {
      const uint8_t stream = data[at];
      const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      const std::string_view bytes(reinterpret_cast<const char*>(data + at + 3), length);
      at += 3 + length;
      const net::QuicStreamId id = kStreams[stream & 0x0F];
      if (stream & 0x10) {
        link.ArriveAtOnce(id, bytes);
      } else {
        link.Arrive(id, bytes);
      }
      if (stream & 0x20) {
        keys.server.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
        keys.client.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
      }
      if (stream & 0x40) {
        const uint32_t host = kHost;
        keys.server.Raise(KE_EVT_RELAY_ADD_NEW_KEY_RESP,
                          std::string_view(reinterpret_cast<const char*>(&host), sizeof(host)));
      }
    }
    link.Settle();
    node->GetProtocolMessageCtrl()->UnregisterProtocolMessageHandler(&keys);
  }
  registry.removeLumoSocketNode(node);
  base::MessageLoop::current()->RunUntilIdle();
  gateway.DiscardWhatWaitsForTheRelay();
  return 0;
}
