#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/thread.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "net/base/ip_endpoint.h"

namespace kry {
class DatabaseService;
}
class OrvelSTUNClientFactory;

namespace platform {

// Host ids start at 1. The bits above this one mark slave links and restorable hosts.
inline constexpr uint32_t kLargestHostId = 0x0fff'ffff;
inline constexpr int kDefaultProtocolThreads = 4;

constexpr uint64_t LayerTwoConnectionId(uint32_t device_id, uint32_t app_server_id) {
  return TeskQuicSocketSystem::ConvertHostIdToConnectionID(device_id, app_server_id);
}

struct EndpointSettings {
  uint32_t host_id = 0;
  net::IPAddressNumber local_address = {0, 0, 0, 0};
  // The first is tried first; with more than one, time-outs move on through the list.
  std::vector<net::IPEndPoint> gateways = {};
  // Must outlast restarts: a gateway does not answer packet numbers that it has seen before.
  std::string store_path = {};
  std::string store_key = {};
  // Raised where the layer-1 links would leave no thread to layer 2.
  int protocol_threads = kDefaultProtocolThreads;
  int mtu = 0;
  // STUN servers of the bypass, with the port of all of them; without any there is no bypass.
  std::vector<std::string> stun_servers = {};
  uint16_t stun_port = 0;
};

// An engine event, with the host id or connection id that it is about.
struct EngineEvent {
  bool operator==(const EngineEvent&) const = default;

  TESK_LAYER from;
  TESK_LAYER to;
  PROTOCOL_ENGINE_EVENT_TYPE type;
  uint64_t subject;
  // Of a bypass result: whether the direct path is up.
  bool success = false;
};

struct ConnectionResult {
  bool operator==(const ConnectionResult&) const = default;

  CONNECTION_NOTIFY_TYPE kind;
  bool success;
  int error_code;
};

// Hears of everything after the endpoint has acted on it. It must not block.
class EndpointObserver {
 public:
  // On protocol threads and the engine thread.
  virtual void OnEngineEvent(const EngineEvent& event) = 0;
  // On the engine thread.
  virtual void OnConnectionResult(const ConnectionResult& result) = 0;

 protected:
  ~EndpointObserver() = default;
};

// What a device and an app server have in common: the threads, the store and the layer-1
// connection. A process has at most one and never destroys it, since its threads never stop.
class EndpointSystem : public TeskQuicSocketSystem {
 public:
  // Starts the threads and connects in the background. Call it once, after the exit manager, the
  // command line and logging are set up. False, after an error line, for unusable settings or an
  // unusable store; the process cannot try again.
  [[nodiscard]] bool Start();

  uint32_t host_id() const { return settings_.host_id; }
  base::MessageLoop* engine_loop() const { return engine_thread_.message_loop(); }
  TeskClientLayerOneEngine& layer_one() { return layer_one_; }

  // TeskQuicSocketSystem:
  void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                             void* data) final;
  // No token is ever verified.
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) final {}

 protected:
  // The observer is not owned, and lasts for good too.
  EndpointSystem(TESK_SOCKET_WORK_MODE mode, EndpointSettings settings, EndpointObserver* observer);
  ~EndpointSystem();

  // The callback of both layers; its context is the EndpointSystem.
  static void OnConnectionResult(uint32_t ue_id, CONNECTION_NOTIFY_TYPE kind, bool success,
                                 int error_code, void* context);

  const EndpointSettings& settings() const { return settings_; }
  net::IPEndPoint local_address() const { return {settings_.local_address, 0}; }
  CLIENT_L1_CONNECTION_PARAM LayerOneParam();

 private:
  // The connection ids of this process. The master link's is the first of layer 1.
  virtual std::vector<uint64_t> LayerOneConnectionIds() const = 0;
  virtual std::vector<uint64_t> LayerTwoConnectionIds() const = 0;
  virtual void InstallLayerTwoEngine(kry::DatabaseServiceIf* store) = 0;
  // On the engine thread, once the master link has its node and before it connects, so that the
  // handlers of its indications are in place before any can arrive.
  virtual void OnLayerOneCreated() = 0;
  // On the engine thread.
  virtual void OnFirstLayerOneSuccess() = 0;
  // `data` is valid during the call, which must not block.
  virtual void HandleEngineEvent(const EngineEvent& event, void* data) = 0;

  bool OpenStore();
  // Before the socket system is built, which reads the factory.
  void PrepareByPass();
  void StartProtocolThreads();
  bool ConnectLayerOne();
  uint64_t SubjectOf(TESK_LAYER from, PROTOCOL_ENGINE_EVENT_TYPE event, const void* data) const;

  const TESK_SOCKET_WORK_MODE mode_;
  const EndpointSettings settings_;
  EndpointObserver* const observer_;
  std::unique_ptr<kry::DatabaseService> store_;
  std::unique_ptr<OrvelSTUNClientFactory> stun_factory_;
  TeskClientLayerOneEngine layer_one_{this};
  base::Thread engine_thread_{"engine"};
  bool layer_one_was_up_ = false;
};

}  // namespace platform
