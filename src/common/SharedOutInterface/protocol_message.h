#pragma once

#include <cstdint>

enum PROTOCOL_MESSAGE_TYPE : int32_t {
  kHostQueryRspMessage = 1,
  kHostRegRspMessage = 2,
  kAddNewKeyRspMessage = 3,
};

// Base of the typed messages that are posted, with their ownership, to a connection's thread.
class ProtocolMessage {
 public:
  explicit ProtocolMessage(PROTOCOL_MESSAGE_TYPE type) : type_(type) {}
  virtual ~ProtocolMessage() = default;

  PROTOCOL_MESSAGE_TYPE GetMessageType() const { return type_; }

 private:
  PROTOCOL_MESSAGE_TYPE type_;
};
