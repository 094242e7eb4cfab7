#pragma once

#include <cstdint>
#include <vector>

#include "common/SharedOutInterface/control_indication.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "platform/endpoint_system.h"

namespace platform {

// A device that connects to a front gateway and then, end to end, to one app server. Its sockets
// may be bound once the observer has heard that layer 2 is up.
class DeviceSystem final : public EndpointSystem, private CtrlIndicationHandle {
 public:
  // With app server 0 only layer 1 connects.
  DeviceSystem(EndpointSettings settings, uint32_t app_server_id, EndpointObserver* observer);

  TeskClientLayerTwoEngine& layer_two() { return layer_two_; }
  // Goes back to the gateways, and tries the direct path anew a while later. Any thread.
  void RestartDirectPath();

  // TeskQuicSocketSystem: a device's socket system installs no bypass engine of its own accord.
  void init(TESK_SOCKET_WORK_MODE mode) override;

 private:
  // EndpointSystem:
  std::vector<uint64_t> LayerOneConnectionIds() const override;
  std::vector<uint64_t> LayerTwoConnectionIds() const override;
  void InstallLayerTwoEngine(kry::DatabaseServiceIf* store) override;
  void OnLayerOneCreated() override;
  void OnFirstLayerOneSuccess() override;
  void HandleEngineEvent(const EngineEvent& event, void* data) override;

  // CtrlIndicationHandle, for an app server that has lost the layer-2 connection:
  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                            const uint8_t* data, int length) override;

  void HandleLayerTwoEvent(const EngineEvent& event, void* data);
  void ConnectLayerTwo();

  const uint32_t app_server_id_;
  TeskClientLayerTwoEngine layer_two_{this};
};

}  // namespace platform
