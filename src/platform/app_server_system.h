#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_host_aggregation.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_server_system.h"
#include "platform/endpoint_system.h"

namespace platform {

struct AppServerSettings {
  // Those whose layer-2 keys are stored beforehand.
  std::vector<uint32_t> device_ids = {};
  // Layer-1 links beside the master, at most seven in all.
  int downlink_slaves = 0;
  int uplink_slaves = 0;
};

// An app server that connects to a back gateway and accepts the layer-2 connections of devices. Its
// sockets may listen once the observer has heard that layer 1 is up.
class AppServerSystem final : public EndpointSystem, private CtrlIndicationHandle {
 public:
  // Sets system:AppServer_DlSlaveCnt and system:AppServer_UlSlaveCnt.
  AppServerSystem(EndpointSettings settings, AppServerSettings server, EndpointObserver* observer);

  TeskServerLayerTwoEngine& layer_two() { return layer_two_; }
  // On the engine thread. Null without slaves, and until layer 1 is up.
  LayerOneHostAggregation* slave_links() { return aggregation_ ? &*aggregation_ : nullptr; }

 private:
  // EndpointSystem:
  std::vector<uint64_t> LayerOneConnectionIds() const override;
  std::vector<uint64_t> LayerTwoConnectionIds() const override;
  void InstallLayerTwoEngine(kry::DatabaseServiceIf* store) override;
  void OnLayerOneCreated() override;
  void OnFirstLayerOneSuccess() override;
  void HandleEngineEvent(const EngineEvent& event, void* data) override;

  // On the layer-2 endpoint's thread.
  void AskDeviceToReconnect(uint64_t connection_id);

  // CtrlIndicationHandle, for a device that has stopped its bypass:
  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                            const uint8_t* data, int length) override;

  uint32_t slave_count() const { return server_.downlink_slaves + server_.uplink_slaves; }

  const AppServerSettings server_;
  TeskServerLayerTwoEngine layer_two_{this};
  std::optional<LayerOneHostAggregation> aggregation_;
};

}  // namespace platform
