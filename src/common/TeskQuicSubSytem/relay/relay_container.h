#pragma once

#include <cstdint>
#include <memory>

#include "common/SharedOutInterface/protocol_message.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/work_mode.h"

// The relay link's view of the gateway around it. Owned by TeskRelay; called on any thread.
class RelayContainer {
 public:
  virtual ~RelayContainer() = default;

  virtual TESK_SOCKET_WORK_MODE WorkMode() const = 0;
  const char* WorkModeName() const { return WorkModeToName(WorkMode()); }

  // Hands the message to the connection, or drops it.
  virtual void ForwardProtocolMessage(uint64_t connection_id,
                                      std::unique_ptr<ProtocolMessage> message) = 0;
  // Closes the host's connection, without waiting.
  virtual void SendRemoveClientByHostIDReq(uint32_t host_id, QC_ERROR_TYPE cause) = 0;
  // Whether the connection's host has authenticated and it is not closed. False also when there
  // is no such connection.
  virtual bool CheckQuicSessionStateGood(uint64_t connection_id) = 0;
  // This gateway is about to change the host's hops or keys at the relay.
  virtual void OnHostChangedAtRelay(uint32_t /*host_id*/) {}
};
