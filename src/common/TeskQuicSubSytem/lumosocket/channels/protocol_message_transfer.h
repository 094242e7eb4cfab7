#pragma once

#include <cstdint>

class TranferMessageInterface;
class lumoSocketNode;

// A connection's way to the typed messages of its node. Owned by the connection, on its loop, and
// not to be used once the node is removed.
class ProtocolMessageTransfer {
 public:
  explicit ProtocolMessageTransfer(lumoSocketNode* node);

  // The handler stays registered across resets of the node.
  void RegisterMessageHandler(TranferMessageInterface* handler);
  // For a connection that ends before its node, as on devices and app servers.
  void UnregisterMessageHandler(TranferMessageInterface* handler);

  // False, with nothing sent, without a stream or for a payload that the peer would discard.
  bool SendMessage(uint8_t type, const void* data, uint32_t length);

 private:
  lumoSocketNode* const own_node_;
};
