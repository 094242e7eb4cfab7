#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"

#include <algorithm>

#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

namespace {

constexpr int kNotRemoved = -1;

template <typename Map>
lumoSocketNode* FindNode(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

template <typename Map>
bool EraseIfHeldBy(Map& map, const typename Map::key_type& key, const lumoSocketNode* node) {
  return FindNode(map, key) == node && map.erase(key) > 0;
}

}  // namespace

lumoSocketBase::lumoSocketBase(TESK_SOCKET_WORK_MODE work_mode) : work_mode_(work_mode) {}

lumoSocketBase::~lumoSocketBase() = default;

uint64_t lumoSocketBase::createSeverLumoNode(uint64_t connection_id, uint32_t host_id,
                                             const net::IPEndPoint& self,
                                             const net::IPEndPoint& /*peer*/) {
  VLOG(0) << "lumoSocketBase::createSeverLumoNode begin, connection_id = 0x" << std::hex
          << connection_id << ", host_id: 0x" << host_id;
  const int layer = quic_engine_->getLayer();
  const uint64_t node_id = layer == TESK_LAYER_1 ? LayerOneNodeId(host_id) : host_id;
  VLOG(0) << "lumoSocketBase::createSeverLumoNode, layer " << layer
          << " lumo_socket_node=" << node_id;

  auto node = std::make_unique<lumoSocketNode>(quic_engine_, node_id, connection_id, self);
  node->createL2DataReqSocket(node.get(), quic_engine_);
  node->createL2DataListenSocket(quic_engine_);
  node->createL2AppDataSocketDriver(quic_engine_, node.get());
  node->createL2ControlStreamSocket(node.get(), quic_engine_);
  VLOG(0) << "lumoSocketBase::createSeverLumoNode on " << self.ToString()
          << ", lumo_node_id = " << node_id;
  return Register(std::move(node), self.ToString());
}

uint64_t lumoSocketBase::createUeClientLumoNode(uint64_t connection_id, const net::IPEndPoint& self,
                                                const net::IPEndPoint& peer) {
  VLOG(0) << "lumoSocketBase::createUeClientLumoNode, self=" << self.ToString();
  auto node = std::make_unique<lumoSocketNode>(quic_engine_, connection_id, self, peer);
  node->createL2DataReqSocket(node.get(), quic_engine_);
  node->createL2AppDataSocketDriver(quic_engine_, node.get());
  node->createL2ControlStreamSocket(node.get(), quic_engine_);
  return Register(std::move(node), self.ToString());
}

uint64_t lumoSocketBase::reservedL2DataSocket(uint64_t connection_id,
                                              const net::IPEndPoint& address, uint32_t host_id) {
  CHECK(quic_engine_->getLayer() == TESK_LAYER_1);
  return Register(std::make_unique<lumoSocketNode>(quic_engine_, LayerOneNodeId(host_id),
                                                   connection_id, address),
                  {});
}

uint64_t lumoSocketBase::createL2SocketPort(uint64_t node_id, L1_SOCKET_TYPE type) {
  CHECK(type == L2_DATA_NORMAL_PRI_TYPE);
  lumoSocketNode* node = getLumoSocketNodebyId(node_id);
  if (!node) {
    LOG(WARNING) << "lumoSocketBase::createL2SocketPort node " << node_id << " not found.";
    return 0;
  }
  node->createL2DataReqSocket(node, quic_engine_);
  node->createL2DataListenSocket(quic_engine_);
  node->createL2ControlStreamSocket(node, quic_engine_);
  return node->id();
}

// A node is complete before it is filed, so the lock covers the maps alone.
uint64_t lumoSocketBase::Register(std::unique_ptr<lumoSocketNode> owned, std::string self_address) {
  lumoSocketNode* node = owned.get();
  kry::StackLock lock(mutex_);
  id_node_map_[node->id()] = node;
  const uint64_t connection_id = node->getQuicConnectionId();
  if (const auto [entry, added] = connectionId_node_map.insert_or_assign(connection_id, node);
      added && host_connections_) {
    ++(*host_connections_)[HostIdInConnectionId(connection_id)];
  }
  if (!self_address.empty()) self_address_node_map_[self_address] = node;
  nodes_[node] = {std::move(owned), std::move(self_address)};
  return node->id();
}

// The node cannot go away meanwhile: it is removed on this same loop.
void lumoSocketBase::bindLumoSocketDataStream(uint64_t connection_id,
                                              net::TeskQuicDataStream* stream) {
  lumoSocketNode* node = getLumoSocketbyQuicConnectionID(connection_id);
  if (!node) {
    VLOG_IF(0, WITHIN_LOG_RATE())
        << "lumoSocketBase::bindLumoSocketDataStream error,not found connection_id = 0x" << std::hex
        << connection_id;
    return;
  }
  node->bindQuicDataStream(stream);
}

lumoSocketNode* lumoSocketBase::getLumoSocketNodebyId(uint64_t node_id) const {
  kry::StackLock lock(mutex_);
  return FindNode(id_node_map_, node_id);
}

lumoSocketNode* lumoSocketBase::getLumoSocketbyQuicConnectionID(uint64_t connection_id) const {
  kry::StackLock lock(mutex_);
  return FindNode(connectionId_node_map, connection_id);
}

lumoSocketNode* lumoSocketBase::getLumoSocketNodebySelfAddr(const net::IPEndPoint& self) const {
  const std::string key = self.ToString();
  kry::StackLock lock(mutex_);
  return FindNode(self_address_node_map_, key);
}

bool lumoSocketBase::HasConnectionOfHost(uint32_t host_id) const {
  kry::StackLock lock(mutex_);
  if (!host_connections_) {
    host_connections_ = std::make_unique<HostConnections>();
    for (const auto& [connection_id, node] : connectionId_node_map) {
      ++(*host_connections_)[HostIdInConnectionId(connection_id)];
    }
  }
  return host_connections_->contains(host_id);
}

size_t lumoSocketBase::node_count() const {
  kry::StackLock lock(mutex_);
  return nodes_.size();
}

bool lumoSocketBase::KeepsNodesForGood() const { return !IsGatewayMode(work_mode_); }

int lumoSocketBase::removeLumoSocketNodebyId(uint64_t node_id) {
  if (KeepsNodesForGood()) return kNotRemoved;
  const lumoSocketNode* node = getLumoSocketNodebyId(node_id);
  VLOG_IF(0, !node) << "warning: lumoSocketBase::removeLumoSocketNodebyId node " << node_id
                    << " not found.\n";
  return removeLumoSocketNode(node);
}

int lumoSocketBase::removeLumoSocketNode(const lumoSocketNode* node) {
  if (KeepsNodesForGood()) return kNotRemoved;
  return Unregister(node) ? 0 : kNotRemoved;
}

std::unique_ptr<lumoSocketNode> lumoSocketBase::Unregister(const lumoSocketNode* node) {
  kry::StackLock lock(mutex_);
  auto entry = nodes_.extract(node);
  if (!entry) return nullptr;

  EraseIfHeldBy(id_node_map_, node->id(), node);
  VLOG(0) << "lumoSocketBase::removeLumoSocketNodebyId node " << node->id()
          << " connectionId=" << node->getQuicConnectionId();
  if (EraseIfHeldBy(connectionId_node_map, node->getQuicConnectionId(), node)) {
    if (host_connections_) {
      const uint32_t host_id = HostIdInConnectionId(node->getQuicConnectionId());
      const auto host = host_connections_->find(host_id);
      if (host != host_connections_->end() && --host->second == 0) host_connections_->erase(host);
    }
    VLOG(0) << "lumoSocketBase::removeLumoSocketNodebyId node " << node->id()
            << " in connectionId_node_map";
  }
  EraseIfHeldBy(self_address_node_map_, entry.mapped().self_address, node);
  return std::move(entry.mapped().node);
}
