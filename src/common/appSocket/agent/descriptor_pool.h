#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "include/orvel/mutex.h"

// A connection of a socket manager, through which a peer causes sockets to be made.
struct PeerConnection {
  friend bool operator<(const PeerConnection& a, const PeerConnection& b) {
    return std::tie(a.manager, a.connection_id) < std::tie(b.manager, b.connection_id);
  }

  const void* manager = nullptr;
  uint64_t connection_id = 0;
  // The peer that the connection leads to, whose connections share one even part of the manager's.
  uint64_t peer = 0;
};

// A peer of a socket manager, whose connections share one even part.
struct PeerHost {
  friend bool operator<(const PeerHost& a, const PeerHost& b) {
    return std::tie(a.manager, a.peer) < std::tie(b.manager, b.peer);
  }

  const void* manager = nullptr;
  uint64_t peer = 0;
};

// How much of the pool the sockets that peers cause may take together, counted per host (the peer
// of a connection), so that a host gains nothing by opening more connections. Up to `share` any
// host gets one. Past it a host gets its first kFewPerHost while peers hold less than `limit`,
// their part of the pool, so that no honest host is refused while that part is free; a host that
// holds more gets one only while peers hold less than twice the share and it holds less than its
// even part of `limit` (divided by the hosts that hold kFewPerHost or more: a crowd of hosts that
// hold a few each takes nothing from the part of one that holds many). What lies between twice the
// share and `limit` is thus kept for hosts' first few, and nobody is given one once peers hold
// `limit`, so that the rest of the pool stays the application's.
struct PeerShare {
  // Devices rarely keep more sockets open at once on one app server; hosts that hold more than
  // this many cannot take what is kept for others' first few.
  static constexpr size_t kFewPerHost = 8;

  // For one more descriptor of a host that holds `held` of the `total` that peers hold, with
  // `hosts` hosts holding kFewPerHost or more.
  bool Admits(size_t held, size_t total, size_t hosts) const;

  size_t share = 0;
  size_t limit = 0;
};

// A descriptor for a socket that a peer caused, or why there is none.
struct PeerDescriptor {
  int fd = -1;
  bool beyond_share = false;  // Else the pool is empty.
};

// The descriptor numbers below `limit`, handed out first in, first out. Owned by the agent; any
// thread.
class DescriptorPool {
 public:
  DescriptorPool(int first, int limit);

  // -1 when none is free.
  int Take();
  // Takes that very number. False when it is out of range or handed out.
  bool Take(int fd);
  // The connection holds the descriptor until it is given back.
  PeerDescriptor TakeForPeer(PeerConnection connection, const PeerShare& share);
  // Ignores a number that is not handed out.
  void GiveBack(int fd);
  size_t size() const;
  // How many numbers the pool has, handed out or not.
  size_t capacity() const { return capacity_; }

  // What peers hold.
  size_t peer_total() const;
  size_t peer_held(PeerConnection connection) const;
  size_t host_peer_held(PeerHost host) const;
  // Descriptors refused for being beyond the share.
  uint64_t peer_refusals() const;

 private:
  bool InRange(int fd) const { return fd > 0 && static_cast<size_t>(fd) < handed_out_.size(); }

  mutable kry::Mutex lock_{"socket_fd_pool_lock", kry::Mutex::kDefaultKind};
  std::deque<int> free_;
  std::vector<bool> handed_out_;
  size_t capacity_ = 0;
  // For each descriptor that a peer caused, its connection; what each connection and each host
  // holds follows from it alone, whatever order connections close in.
  std::map<int, PeerConnection> peer_of_;
  std::map<PeerConnection, size_t> peer_held_;
  std::map<PeerHost, size_t> host_held_;
  // The hosts of host_held_ that hold kFewPerHost or more.
  size_t hosts_past_few_ = 0;
  uint64_t peer_refusals_ = 0;
};
