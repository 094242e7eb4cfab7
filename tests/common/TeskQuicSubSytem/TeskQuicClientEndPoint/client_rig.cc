#include "client_rig.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/strings/stringprintf.h"
#include "common/SharedOutInterface/bypass_event_records.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "support/hex.h"
#include "support/io/loopback.h"

namespace test {
namespace {

class CollectingPort final : public LumoSocketLowPort {
 public:
  explicit CollectingPort(Collector<std::string>* packets) : packets_(packets) {}

  int send_socket_data(int, TeskLowSocketPriority, const char* data, int length,
                       const net::IPEndPoint&, const net::IPEndPoint&,
                       const base::Callback<void(int)>&) override {
    packets_->Add(std::string(data, length));
    return length;
  }

 private:
  Collector<std::string>* const packets_;
};

QuicEngine* NewLayerTwoEngine(TeskQuicSocketSystem& system, Collector<std::string>* packets) {
  auto& port = Immortal<CollectingPort>(packets);
  auto& engine = Immortal<QuicEngine>(&system, TESK_LAYER_2, &port);
  auto& registry = Immortal<lumoSocketBase>(system.WorkMode());
  port.setLumoSocketBase(system.L1LumoSocketBase());
  port.setQuicEngine(&engine);
  registry.setQuicEngine(&engine);
  engine.setLumoSocketBase(&registry);
  return &engine;
}

std::string DescribeEventData(TESK_LAYER from, PROTOCOL_ENGINE_EVENT_TYPE event, const void* data) {
  if (event == kEngineEventBypassResult) {
    const auto* result = static_cast<const L2_BYPASS_RESULT_NOTIFY*>(data);
    return base::StringPrintf("success %u value %u", result->success, result->value);
  }
  if (event == kEngineEventRelayNotify) {
    return ToHex(base::AsChars(static_cast<const L2_RELAY_MSG_NOTIFY*>(data)->notification));
  }
  uint64_t id = 0;
  const bool names_connection = event == kEngineEventConnectionDown && from == TESK_LAYER_2;
  std::memcpy(&id, data, names_connection ? sizeof(uint64_t) : sizeof(uint32_t));
  return base::StringPrintf("%lx", id);
}

// The rig's current store, whose saves fail while the rig says so.
class SeamStore final : public kry::DatabaseServiceIf {
 public:
  SeamStore(kry::DatabaseService* const* store, const std::atomic<bool>* saves_fail,
            std::atomic<int>* failed_saves)
      : store_(store), saves_fail_(saves_fail), failed_saves_(failed_saves) {}

  int GetNextHopInfo(uint64_t id, NextHopInfo& info) override {
    return (*store_)->GetNextHopInfo(id, info);
  }
  bool SaveNextSendHopInfo(uint64_t id, uint64_t hop) override {
    return !Fails() && (*store_)->SaveNextSendHopInfo(id, hop);
  }
  bool SaveNextRecvHopInfo(uint64_t id, uint64_t hop) override {
    return !Fails() && (*store_)->SaveNextRecvHopInfo(id, hop);
  }
  int LoadAllKey(uint64_t id, std::string& master, std::string& transport,
                 std::string& old_transport, int64_t& start, std::string& auth,
                 std::string& old_auth) override {
    return (*store_)->LoadAllKey(id, master, transport, old_transport, start, auth, old_auth);
  }
  int SaveAllKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    return Fails() ? kFailure : (*store_)->SaveAllKey(id, transport, auth);
  }
  int SaveNewKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    return Fails() ? kFailure : (*store_)->SaveNewKey(id, transport, auth);
  }
  int SaveOldKey(uint64_t id, const std::string& transport, const std::string& auth) override {
    return Fails() ? kFailure : (*store_)->SaveOldKey(id, transport, auth);
  }
  int LoadCipherSuite(uint64_t id, std::string& suite) override {
    return (*store_)->LoadCipherSuite(id, suite);
  }

 private:
  bool Fails() {
    if (!*saves_fail_) return false;
    ++*failed_saves_;
    return true;
  }

  kry::DatabaseService* const* const store_;
  const std::atomic<bool>* const saves_fail_;
  std::atomic<int>* const failed_saves_;
};

}  // namespace

void RecordingEngine::CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to,
                                            PROTOCOL_ENGINE_EVENT_TYPE event, void* data) {
  reports.Add(base::StringPrintf("event %d L%d>L%d ", event, from, to) +
              DescribeEventData(from, event, data));
}

void RecordingEngine::OnConnectionResultNotify(uint64_t, uint32_t, int type, int, bool success,
                                               int cause) {
  reports.Add(success ? "up, type " + std::to_string(type) : "failed " + std::to_string(cause));
}

void RecordingEngine::OnConnectionClosedNotify(uint64_t, uint32_t, int reason) {
  reports.Add("closed " + std::to_string(reason));
}

void RecordingEngine::HandleRefreshJWTResp(uint64_t, base::ByteSpan response) {
  reports.Add("token " + std::string(base::AsChars(response)));
}

ClientRig::ClientRig(TESK_SOCKET_WORK_MODE mode, TESK_LAYER layer) {
  // No time-out may strike on a slow machine, unless a test asks for it.
  param_quic_handshake_timeout.set(600);
  param_quic_connection_timeout_ue.set(600);
  system_.init(mode);
  qc_epoll_module_init({.total = 3});
  engine_ = layer == TESK_LAYER_1 ? system_.L1QuicEngine()
                                  : NewLayerTwoEngine(system_, &layer_two_packets_);
  engine_->SetTeskBaseNetworkLayer(&system_);
  LoseStore();
}

// What the removal does not free shows as a leak when the process ends.
ClientRig::~ClientRig() {
  endpoint().SendDeleteClientRequest(kId, kQcEngineClose);
  EXPECT_TRUE(WaitUntil([this] { return !Exists(); }));
}

void ClientRig::LoseStore() {
  const std::string path = directory_.File(std::to_string(++stores_opened_) + ".db");
  kry::DatabaseService* const store =
      Immortal<std::unique_ptr<kry::DatabaseService>>(kry::DatabaseService::Open(path, "")).get();
  if (!seam_) {
    seam_ = std::make_unique<SeamStore>(&store_, &saves_fail_, &failed_saves_);
    store_ = store;
    return engine_->set_db(seam_.get());
  }
  if (!Exists()) {
    store_ = store;
    return;
  }
  OnClient([&](TeskQuicClient&) { store_ = store; });
}

NextHopInfo ClientRig::StoredHops() const {
  NextHopInfo hops;
  store_->GetNextHopInfo(kId, hops);
  return hops;
}

void ClientRig::Create(const net::IPEndPoint& server) {
  server_ = server;
  ASSERT_EQ(engine_->createClientEndPoint(kId, Loopback(), server, kDirectionDUL, 0), kId);
  lumoSocketBase* const registry = engine_->getLumoSocketBase();
  if (engine_->getLayer() == TESK_LAYER_2) {
    registry->createUeClientLumoNode(kId, SelfAddress(), server);
  } else {
    registry->reservedL2DataSocket(kId, SelfAddress(), kHost);
  }
}

void ClientRig::Connect(uint32_t host, uint32_t connection_type) {
  QC_CONNECTION_PARAM param;
  param.pConnectionOption = std::make_shared<TeskConnectionOption>();
  param.pConnectionOption->Set(TESK_CONNECTION_RESUME_REQ, connection_type);
  param.pConnectionOption->Set(TESK_TAG_HOST_ID, host);
  param.pConnectionOption->Set(TESK_TAG_SLAVE_HOST, uint32_t{0});
  ASSERT_EQ(engine_->clientConnectRemote(kId, param), 0);
}

net::IPEndPoint ClientRig::SelfAddress() const {
  net::IPEndPoint address;
  engine_->GetEndPointAddrById(kId, &address, nullptr);
  return address;
}

int ClientRig::KeyState() const {
  return OnClient(
      [](TeskQuicClient& client) { return client.GetKeyExchangeManager()->key_exchange_state(); });
}

std::string ClientRig::Inject(std::string datagram) const {
  OnClient([&](TeskQuicClient& client) {
    client.processSocketDataIn(client.GetSocketFd(), {}, server_, datagram.data(),
                               static_cast<int>(datagram.size()));
  });
  return datagram;
}

std::vector<std::string> ClientRig::TakeReports(size_t count) {
  system_.reports.Await(reports_taken_ + count);
  // Twice, for the tasks that the first ones post.
  for (int round = 0; round < 2; ++round) {
    if (base::MessageLoop* const client_loop = loop()) Flush(client_loop);
  }
  const std::vector<std::string> all = system_.reports.Await(0);
  return {all.begin() + std::exchange(reports_taken_, all.size()), all.end()};
}

ScriptedServer::ScriptedServer(uint64_t client_hop, uint64_t own_hop)
    : session_(link_.CreateConnection(net::IS_SERVER), net::QuicConfig()) {
  link_.set_filter([this](net::Perspective, std::string& datagram) {
    sent_.push_back(datagram);
    return false;
  });
  session_.Initialize();
  session_.ResetConnectionKey(param_placeholder_key.get(), net::kAESG);
  session_.connection()->reset_recv_packet_number(client_hop);
  session_.connection()->reset_send_packet_number(own_hop);
}

void ScriptedServer::Receive(std::string datagram) {
  datagram[0] &= 0x3F;
  link_.Deliver(net::IS_SERVER, datagram);
}

TeskConnectionOption& ScriptedServer::options() const {
  TeskConnectionOption* const options = session_.server_crypto_stream()->GetTeskConnectionOption();
  CHECK(options) << "no hello has arrived";
  return *options;
}

void ScriptedServer::Answer(const ClientRig& rig, QC_ERROR_TYPE cause) {
  session_.server_crypto_stream()->sendCHLOResponse(cause);
  FlushTo(rig);
}

void ScriptedServer::FlushTo(const ClientRig& rig) {
  for (const std::string& datagram : std::exchange(sent_, {})) rig.Inject(datagram);
}

std::string ScriptedServer::Ping(uint64_t number) {
  sent_.clear();
  session_.connection()->reset_send_packet_number(number - 1);
  session_.connection()->SendPingAtOnce();
  return std::exchange(sent_, {}).at(0);
}

std::string ScriptedServer::Read(uint32_t stream_id) {
  net::TeskQuicDataStream* const stream = session_.FindDataStream(stream_id);
  if (!stream) return {};
  std::string bytes(stream->GetAvailableDataCount(), '\0');
  const iovec buffer{bytes.data(), bytes.size()};
  if (!bytes.empty()) stream->readData(&buffer, 1);
  return bytes;
}

}  // namespace test
