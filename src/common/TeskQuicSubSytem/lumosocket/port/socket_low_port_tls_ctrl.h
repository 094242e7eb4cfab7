#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <queue>
#include <unordered_map>

#include "common/SharedOutInterface/socket_event.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"
#include "net/base/ip_endpoint.h"

// A layer-2 descriptor as each thread records it.
struct EpollFdInfo {
  // On a list, since every thread has one for every descriptor and an empty deque allocates.
  using PacketQueue = std::queue<std::unique_ptr<udpPacket>, std::list<std::unique_ptr<udpPacket>>>;

  int fd_ = 0;
  uint64_t connection_id_ = 0;
  net::IPEndPoint self_address_;
  SocketEventCallback event_callback_ = nullptr;
  void* callback_arg_ = nullptr;

  // These two are used on the descriptor's own thread only.
  PacketQueue packet_queue_;
  uint64_t bypass_stops_ = 0;  // A delayed hole test lapses when this has changed.
};

// The layer-2 packet port's tables on one thread, for one work mode. Only that thread touches them.
struct SocketLowPortTlsCtrl {
  EpollFdInfo* FindRecord(int fd) {
    const auto it = fd_addr_map_.find(fd);
    return it == fd_addr_map_.end() ? nullptr : &it->second;
  }

  // 0 for a connection id that is not bound.
  int DescriptorOf(uint64_t connection_id) const {
    const auto it = conn_fd_map_.find(connection_id);
    return it == conn_fd_map_.end() ? 0 : it->second;
  }

  std::unordered_map<uint64_t, int> conn_fd_map_;
  std::map<int, EpollFdInfo> fd_addr_map_;
  int current_thread_idx_ = 0;
  // The batch that is being sorted by connection id; empty in between.
  std::unordered_map<uint64_t, L2PacketList> udp_received_packets_;
};
