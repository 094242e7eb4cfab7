#pragma once

#include <cstdint>
#include <string>

#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"

class LumoSocketLowPort;

// What a bypass negotiator asks of the connection that owns it, on that connection's loop.
class ByPassConnectionIf : public LayerOneDirectConnectVisitorInterface {
 public:
  virtual uint64_t connection_id() const = 0;
  // The negotiator asks only on layer 2.
  virtual LumoSocketLowPort* GetLayerTwoPort() const = 0;
  virtual void SendTransferMessage(uint8_t type, const char* data, uint32_t length) = 0;

  template <typename Message>
  void SendByPassMessage(const Message& message) {
    const std::string bytes = message.Encode();
    SendTransferMessage(Message::kType, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

 protected:
  ~ByPassConnectionIf() = default;
};

class ByPassServerIf : public ByPassConnectionIf {
 public:
  // Stops the direct connection at the port and resets the negotiator.
  virtual void StopLayerOneByPassMode() = 0;

 protected:
  ~ByPassServerIf() = default;
};

class ByPassClientIf : public ByPassConnectionIf {
 public:
  virtual int GetLayer() const = 0;
  // Stops the direct connection at the port and resets the negotiator. With `report`, the socket
  // system hears of it.
  virtual void StopLayerOneByPassMode(bool report) = 0;
  virtual void SendL1ByPassResultToKry(bool success, uint32_t code) = 0;

 protected:
  ~ByPassClientIf() = default;
};
