#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/protocol_engine_event.h"
#include "common/SharedOutInterface/work_mode.h"

class EpollSocketLowPort;
class LumoSocketLowPort;
class LumoSocketManager;
class QuicEngine;
class lumoSocketBase;

// The whole QUIC module of one work mode: packet ports, engines and stream-node registries. A
// process allocates one, calls init once and never deletes it, since its threads never stop.
// After init any thread may read it.
class TeskQuicSocketSystem {
 public:
  TeskQuicSocketSystem(const TeskQuicSocketSystem&) = delete;
  TeskQuicSocketSystem& operator=(const TeskQuicSocketSystem&) = delete;

  // Called on protocol threads and the engine thread, so it must not block.
  virtual void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to,
                                     PROTOCOL_ENGINE_EVENT_TYPE event, void* data) = 0;
  virtual void GetJWSKeyPair(const std::string& key_id, std::string& first, std::string& second,
                             uint32_t& value) = 0;
  // Needs no protocol thread and opens no socket.
  virtual void init(TESK_SOCKET_WORK_MODE mode);

  TESK_SOCKET_WORK_MODE WorkMode() const { return work_mode_; }
  const char* WorkModeName() const { return WorkModeToName(work_mode_); }

  QuicEngine* L1QuicEngine() const { return l1_engine_.get(); }
  lumoSocketBase* L1LumoSocketBase() const { return l1_registry_.get(); }
  EpollSocketLowPort* EpollSocketPort() const { return l1_port_.get(); }

  // Exists in every mode, but on a gateway it only sends reports.
  LumoSocketLowPort* LumoSocketPort() const { return l2_port_.get(); }

  // The gateways have no layer 2: there these three are null.
  QuicEngine* L2QuicEngine() const { return l2_engine_.get(); }
  lumoSocketBase* L2LumoSocketBase() const { return l2_registry_.get(); }
  LumoSocketManager* AppSocketManager() const { return socket_manager_.get(); }

  static constexpr uint64_t ConvertHostIdToConnectionID(uint32_t host_id, uint32_t low = 0) {
    return uint64_t{host_id} << kHostIdShift | low;
  }

 protected:
  TeskQuicSocketSystem();
  ~TeskQuicSocketSystem();

 private:
  TESK_SOCKET_WORK_MODE work_mode_ = UE_CLIENT_MODE;
  const std::unique_ptr<EpollSocketLowPort> l1_port_;
  std::unique_ptr<QuicEngine> l1_engine_;
  std::unique_ptr<lumoSocketBase> l1_registry_;
  const std::unique_ptr<LumoSocketLowPort> l2_port_;
  std::unique_ptr<QuicEngine> l2_engine_;
  std::unique_ptr<lumoSocketBase> l2_registry_;
  std::unique_ptr<LumoSocketManager> socket_manager_;
};
