#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service.h"
#include "net/quic/connection/packet_number_hop.h"
#include "support/io/loops.h"
#include "support/paths.h"
#include "support/quic/simulated_link.h"

namespace test {

// The one id that a ScriptedServer understands.
inline constexpr uint64_t kId = SimulatedLink::kConnectionId;
inline constexpr uint32_t kHost = kId >> 32;

// Reports of the RecordingEngine.
inline constexpr char kUp[] = "up, type 0";
inline constexpr char kDown[] = "event 1 L1>L2 1020304";

inline uint64_t PacketNumber(const std::string& datagram) {
  return net::get_packet_number_from_header(datagram.data(), datagram.size());
}

// A socket system and layer engine that write down what they are told, one line for each call.
class RecordingEngine final : public TeskQuicSocketSystem, public TeskBaseNetworkLayer {
 public:
  void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                             void* data) override;
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}

  void OnSaveDBError(uint32_t) override { reports.Add("store error"); }
  void OnConnectionTimeoutNotify(uint64_t, uint32_t) override { reports.Add("time-out"); }
  void OnConnectionResultNotify(uint64_t, uint32_t, int type, int fd, bool success,
                                int cause) override;
  void OnConnectionClosedNotify(uint64_t, uint32_t, int reason) override;
  void HandleRefreshJWTResp(uint64_t, base::ByteSpan response) override;
  uint32_t GetUeIdByConnectionID(TESK_LAYER, uint64_t id) override { return id >> 32; }
  base::MessageLoop* GetKryEngineRunTime() override { return nullptr; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return this; }

  Collector<std::string> reports;
};

// The protocol threads, a store and the client connection kId, driven as a layer engine would. One
// for each process.
class ClientRig {
 public:
  // Nothing carries the packets of layer 2: they are collected in LayerTwoPackets().
  explicit ClientRig(TESK_SOCKET_WORK_MODE mode, TESK_LAYER layer = TESK_LAYER_1);
  ~ClientRig();

  TeskQuicClientEndPoint& endpoint() const { return *engine_->client_ep(); }
  kry::DatabaseService& store() const { return *store_; }
  // As if every save so far had failed.
  void LoseStore();
  // From now on every save fails, as on a full disk, or none; reads go on.
  void FailSaves(bool failing) { saves_fail_ = failing; }
  int FailedSaves() const { return failed_saves_; }
  NextHopInfo StoredHops() const;

  void Create(const net::IPEndPoint& server);
  void Connect(uint32_t host = kHost, uint32_t connection_type = 0);
  bool Exists() const { return endpoint().GetEndPointAddrById(kId, nullptr, nullptr); }
  net::IPEndPoint SelfAddress() const;
  base::MessageLoop* loop() const { return endpoint().GetMessageLoopByConnectionId(kId); }

  template <typename Function>
  auto OnClient(Function function) const {
    const auto client = endpoint().GetClientByConnectionId(kId);
    return RunOn(client->GetMessageLoopByQuicFd(), [&] { return function(*client); });
  }
  int KeyState() const;
  // Hands a datagram to the client, and returns it as the client has left it.
  std::string Inject(std::string datagram) const;
  const Collector<std::string>& LayerTwoPackets() const { return layer_two_packets_; }

  // The reports since the last call, once there are `count` and the client's loop has caught up.
  std::vector<std::string> TakeReports(size_t count = 0);

 private:
  RecordingEngine& system_ = Immortal<RecordingEngine>();
  Collector<std::string>& layer_two_packets_ = Immortal<Collector<std::string>>();
  const ScratchDir directory_;
  QuicEngine* engine_ = nullptr;
  kry::DatabaseService* store_ = nullptr;
  std::atomic<bool> saves_fail_ = false;
  std::atomic<int> failed_saves_ = 0;
  // What the engine is given in the store's place.
  std::unique_ptr<kry::DatabaseServiceIf> seam_;
  net::IPEndPoint server_;
  int stores_opened_ = 0;
  size_t reports_taken_ = 0;
};

// The server's end of kId under the placeholder key. It only does what the test says, and knows no
// authentication key.
class ScriptedServer {
 public:
  explicit ScriptedServer(uint64_t client_hop = 400'000, uint64_t own_hop = 200'000);

  void Receive(std::string datagram);
  // The options of the hello; what they hold at Answer is echoed.
  TeskConnectionOption& options() const;
  void Answer(const ClientRig& rig, QC_ERROR_TYPE cause = kQcNoError);
  // Gives the client all that has been sent since the last call.
  void FlushTo(const ClientRig& rig);
  // A packet with that number, for the test to deliver.
  std::string Ping(uint64_t number);
  std::string Read(uint32_t stream_id);
  net::TeskQuicSession& session() { return session_; }

 private:
  SimulatedLink link_;
  net::TeskQuicSession session_;
  std::vector<std::string> sent_;
};

}  // namespace test
