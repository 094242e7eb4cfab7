#pragma once

#include <cstdint>
#include <memory>

namespace net {
class TeskQuicDataStream;
}

class lumoSocketNode;
struct AppSocketConnectInfo;

// What the layer-2 nodes tell the application socket manager, which outlives them. Calls come on
// the connection's loop with no lock held, unless a method says otherwise.
class LumoSocketManagerIf {
 public:
  // The record names the node's own connection and an application stream, which may not exist yet.
  virtual bool AddSocketConnectionCtrlInfor(lumoSocketNode* node,
                                            std::shared_ptr<AppSocketConnectInfo> record) = 0;
  // Follows the record of a datagram socket, whose data may have come first.
  virtual void OnSocketDataAvailable(lumoSocketNode* node, uint32_t stream_id) = 0;

  virtual void onDataIn(lumoSocketNode* node, net::TeskQuicDataStream* stream, int available,
                        void* delegate_data) = 0;
  virtual void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  // The stream is still bound, so its last bytes can be read. May come again once it is gone.
  virtual void OnClosedStream(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) = 0;

  // A node's reset: once for each of its streams, which are unbound by then, and then the second.
  virtual void ConnectionReset(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) = 0;

  // On the thread that fills or drains a send ring. A descriptor other than 0 names the socket.
  virtual void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int fd) = 0;
  virtual void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) = 0;

 protected:
  ~LumoSocketManagerIf() = default;
};
