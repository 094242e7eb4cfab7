#pragma once

#include <cstdint>

#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/util/log_item.h"

namespace kry {
class DatabaseServiceIf;
}

class QuicEngine;

// Follows the layer-2 connections that devices open to an app server, and tells the packet port
// which layer-1 links are up. The endpoint engine owns it. It keeps no state: any thread may use
// it.
class TeskServerLayerTwoEngine final : public TeskBaseNetworkLayer {
 public:
  explicit TeskServerLayerTwoEngine(TeskQuicSocketSystem* socket_system)
      : socket_system_(socket_system) {}

  // Set-up, before the first connection. The store is required, and not owned.
  void Initialize();
  void SetDatabaseService(kry::DatabaseServiceIf* store);

  QuicEngine* L2QuicEngine() const;
  TESK_SOCKET_WORK_MODE WorkMode() const;

  // Does not wait for the removal of the host's connection.
  void OnIndHostProhibitedHandle(uint32_t host_id);
  // The host id names the link.
  void OnLayerOneUp(uint32_t host_id);
  void OnLayerOneDown(uint32_t host_id);

  // TeskBaseNetworkLayer:
  void OnSaveDBError(uint32_t host_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t host_id) override;
  void OnConnectionResultNotify(uint64_t connection_id, uint32_t host_id, int connection_type,
                                int fd, bool success, int error_code) override;
  void OnConnectionClosedNotify(uint64_t connection_id, uint32_t host_id, int reason) override;
  // The device that the connection id names.
  uint32_t GetUeIdByConnectionID(TESK_LAYER layer, uint64_t connection_id) override;
  base::MessageLoop* GetKryEngineRunTime() override { return nullptr; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return socket_system_; }

 private:
  TeskQuicSocketSystem* const socket_system_;
  LogItem log_item_{LogItem::kInfo, "system", "serverLayerTwoEngine", LogItem::kOn};
};
