#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/SharedOutInterface/socket_event.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "common/TeskQuicSubSytem/session/stream_listeners.h"
#include "include/orvel/rw_lock.h"
#include "net/base/ip_endpoint.h"

namespace base {
class MessageLoop;
}
namespace net {
class TeskQuicDataStream;
class TeskQuicSession;
}  // namespace net

class CtrlIndicationHandleDispatch;
class L2ControlStreamSocket;
class L2DataListenSocket;
class L2DataReqSocket;
class PaddingStream;
class ProtocolMessageSequence;
class QuicEngine;
class TeskL2SocketDriver;

// The streams of one connection, and the channels that serve them. Owned by the engine's registry
// and used on the connection's loop, unless a method says otherwise.
//
// The streams belong to the session. The connection therefore reports each one that closes, and
// resets or removes the node before it destroys the session.
class lumoSocketNode : public TeskQuicDataNotify {
 public:
  // The server form.
  lumoSocketNode(QuicEngine* engine, uint64_t node_id, uint64_t connection_id,
                 const net::IPEndPoint& self);
  // The device form, whose node id is the connection id.
  lumoSocketNode(QuicEngine* engine, uint64_t connection_id, const net::IPEndPoint& self,
                 const net::IPEndPoint& peer);
  lumoSocketNode(const lumoSocketNode&) = delete;
  lumoSocketNode& operator=(const lumoSocketNode&) = delete;
  ~lumoSocketNode() override;

  // For any thread.

  uint64_t id() const { return node_id_; }
  uint64_t getQuicConnectionId() const { return connection_id_; }
  QuicEngine* GetQuicEngine() const { return engine_; }
  void SetProtocolRunTime(base::MessageLoop* loop) { loop_.store(loop, std::memory_order_release); }
  base::MessageLoop* GetProtocolRunTime() const { return loop_.load(std::memory_order_acquire); }
  // Null when not bound. Only the connection's loop may use the stream.
  net::TeskQuicDataStream* GetStreamByStreamId(int stream_id) const;
  // 0 when not bound. Other threads get the figure that the stream last published, without waiting.
  int GetAvailableDataCount(uint32_t stream_id) const;
  int GetCanWriteBufferSize(uint32_t stream_id) const;

  // Streams.

  void bindQuicDataStream(net::TeskQuicDataStream* stream);
  void dataArrivedCb(int stream_id, int available) override;
  // These three give null while no stream is bound.
  net::TeskQuicSession* GetQuicSession() const;
  net::TeskQuicDataStream* CreateStream();
  net::TeskQuicDataStream* CreateStream(uint32_t stream_id);
  // Always 0.
  int CloseStream(uint32_t stream_id);
  // May be called again for the same stream.
  void OnStreamClosed(int stream_id);
  void DeleteClosedStream(int stream_id);
  void OnCongestionWindowChange(uint64_t window);

  // Lets go of all streams and drops partial input. The channels and their handlers stay.
  void Reset();
  void reset(const net::IPEndPoint& self, const net::IPEndPoint& peer);
  const net::IPEndPoint& self_address() const { return self_address_; }
  const net::IPEndPoint& peer_address() const { return peer_address_; }

  // Channels. Each is created once, and must exist before its stream is bound.

  void createCtrlIndicationReqSocket(lumoSocketNode* node, QuicEngine* engine,
                                     uint64_t connection_id);
  void createL2DataReqSocket(lumoSocketNode* node, QuicEngine* engine);
  void createL2DataListenSocket(QuicEngine* engine);
  // These two do nothing on layer 1. The driver also needs the registry to have a socket manager.
  void createL2AppDataSocketDriver(QuicEngine* engine, lumoSocketNode* node);
  void createL2ControlStreamSocket(lumoSocketNode* node, QuicEngine* engine);

  CtrlIndicationHandleDispatch* getCtrlIndicationReqSocket() const {
    return ctrl_req_socket_.get();
  }
  ProtocolMessageSequence* GetProtocolMessageCtrl() const { return protocol_msg_stream_.get(); }
  // Null until created.
  L2DataReqSocket* getL2DataReqSocket(TeskLowSocketPriority priority) const;
  L2DataListenSocket* getL2DataListenSocket(TeskLowSocketPriority priority) const;
  L2ControlStreamSocket* getL2ControlStreamSocket() const { return control_stream_socket_.get(); }
  TeskL2SocketDriver* getL2SocketDriver() const { return socket_driver_.get(); }

 private:
  using StreamMap = std::unordered_map<int, net::TeskQuicDataStream*>;

  // A null stream makes the channel forget its own.
  void HandToChannel(int stream_id, net::TeskQuicDataStream* stream);
  void Unbind(net::TeskQuicDataStream* stream);
  void UnbindAll();
  void ResetChannels();
  // The caller holds the lock.
  net::TeskQuicDataStream* FindStream(int stream_id) const;
  net::TeskQuicSession* SessionForNewStream() const;
  bool OnOwnLoop() const;
  void LogReset(const char* stage) const;

  const uint64_t connection_id_;
  net::IPEndPoint self_address_;
  net::IPEndPoint peer_address_;
  const uint64_t node_id_;
  // Never held across a call that can reach a listener.
  mutable kry::RWLock stream_map_lock_;
  StreamMap stream_map_;
  QuicEngine* const engine_;
  std::atomic<base::MessageLoop*> loop_{nullptr};

  std::unique_ptr<CtrlIndicationHandleDispatch> ctrl_req_socket_;
  std::unique_ptr<L2DataReqSocket> data_req_socket_;
  std::unique_ptr<L2DataReqSocket> data_req_socket2_;
  std::unique_ptr<L2DataListenSocket> data_listen_socket_;
  std::unique_ptr<L2DataListenSocket> data_listen_socket2_;
  std::unique_ptr<L2ControlStreamSocket> control_stream_socket_;
  std::unique_ptr<PaddingStream> padding_stream_;
  std::unique_ptr<ProtocolMessageSequence> protocol_msg_stream_;
  std::unique_ptr<TeskL2SocketDriver> socket_driver_;
};
