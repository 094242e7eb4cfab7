#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "include/orvel/mutex.h"

namespace net {
class IPEndPoint;
class TeskQuicDataStream;
}  // namespace net

class L2PacketPortIf;
class LumoSocketManagerIf;
class QuicEngine;
class lumoSocketNode;

// Owns the stream nodes of one engine and finds them. Owned by the socket system; any thread.
//
// A new node takes over the keys of an older one, which stays alive until it is removed itself. On
// a gateway a node that was found may be used only on its connection's loop.
class lumoSocketBase {
 public:
  explicit lumoSocketBase(TESK_SOCKET_WORK_MODE work_mode);
  lumoSocketBase(const lumoSocketBase&) = delete;
  lumoSocketBase& operator=(const lumoSocketBase&) = delete;
  virtual ~lumoSocketBase();

  static constexpr uint64_t LayerOneNodeId(uint32_t host_id) { return uint64_t{1} << 32 | host_id; }

  void setQuicEngine(QuicEngine* engine) { quic_engine_ = engine; }
  TESK_SOCKET_WORK_MODE getMode() const { return work_mode_; }

  // Where the frames that these nodes read go. Null on a gateway.
  void SetL2PacketPort(L2PacketPortIf* port) { l2_port_.store(port, std::memory_order_release); }
  L2PacketPortIf* GetL2PacketPort() const { return l2_port_.load(std::memory_order_acquire); }

  // Who serves the application streams of layer-2 nodes. Set before the first node is created.
  void SetSocketManager(LumoSocketManagerIf* manager) { socket_manager_ = manager; }
  LumoSocketManagerIf* GetSocketManager() const { return socket_manager_; }

  // These return the node id. Connections of one host share it, so a server connection finds its
  // own node by connection id.
  uint64_t createSeverLumoNode(uint64_t connection_id, uint32_t host_id,
                               const net::IPEndPoint& self, const net::IPEndPoint& peer);
  uint64_t createUeClientLumoNode(uint64_t connection_id, const net::IPEndPoint& self,
                                  const net::IPEndPoint& peer);
  // A client's layer-1 node, without frame channels.
  uint64_t reservedL2DataSocket(uint64_t connection_id, const net::IPEndPoint& address,
                                uint32_t host_id);
  // Adds the frame channels to a node. 0 when there is no such node.
  uint64_t createL2SocketPort(uint64_t node_id, L1_SOCKET_TYPE type);

  // On the connection's loop, for every stream that its session announces.
  void bindLumoSocketDataStream(uint64_t connection_id, net::TeskQuicDataStream* stream);

  // Null when absent.
  lumoSocketNode* getLumoSocketNodebyId(uint64_t node_id) const;
  lumoSocketNode* getLumoSocketbyQuicConnectionID(uint64_t connection_id) const;
  lumoSocketNode* getLumoSocketNodebySelfAddr(const net::IPEndPoint& self) const;
  // Whether a connection to that host, the upper half of a connection id, has a node here.
  bool HasConnectionOfHost(uint32_t host_id) const;

  // Destroy the node, on its loop and outside its callbacks, and return 0. They return -1 when
  // there is none, and on devices and app servers, whose sockets keep pointers to nodes.
  int removeLumoSocketNodebyId(uint64_t node_id);
  // Leaves alone every key that a newer node has taken.
  int removeLumoSocketNode(const lumoSocketNode* node);

  size_t node_count() const;

 private:
  struct Entry {
    std::unique_ptr<lumoSocketNode> node;
    std::string self_address;  // As given at creation; empty when the node is not filed under it.
  };

  uint64_t Register(std::unique_ptr<lumoSocketNode> node, std::string self_address);
  std::unique_ptr<lumoSocketNode> Unregister(const lumoSocketNode* node);
  bool KeepsNodesForGood() const;

  QuicEngine* quic_engine_ = nullptr;
  const TESK_SOCKET_WORK_MODE work_mode_;
  std::atomic<L2PacketPortIf*> l2_port_{nullptr};
  LumoSocketManagerIf* socket_manager_ = nullptr;

  mutable kry::Mutex mutex_;
  std::unordered_map<const lumoSocketNode*, Entry> nodes_;
  std::unordered_map<uint64_t, lumoSocketNode*> id_node_map_;
  std::unordered_map<uint64_t, lumoSocketNode*> connectionId_node_map;
  // How many of the connections in connectionId_node_map each host has. Made from that map at the
  // first question, which only a socket that speaks for a proxy's targets asks, and kept up from
  // then on, so that a gateway which never asks holds nothing for it.
  using HostConnections = std::unordered_map<uint32_t, size_t>;
  mutable std::unique_ptr<HostConnections> host_connections_;
  std::unordered_map<std::string, lumoSocketNode*> self_address_node_map_;
};
