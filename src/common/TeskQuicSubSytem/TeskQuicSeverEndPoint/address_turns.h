#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "net/base/ip_address_number.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/quic_packets.h"

namespace net {
class QuicRandom;
}

// First packets that found the host queries' bounds full, one per address (without its port): the
// newest that the address sent, in the order in which the addresses began to wait. A place that
// comes free in the bounds goes to the address that has waited longest, so a device's turn comes
// after those of the addresses ahead of it, however fast they send. A full set makes room for a
// new address by dropping one drawn at random, so that no order of sending keeps a waiting device
// out for good.
//
// Owned by the admission book. Dispatch loop only.
class AddressTurns {
 public:
  struct Waiting {
    net::IPEndPoint self;
    net::IPEndPoint peer;
    net::QuicEncryptedPacket packet;  // Owns its bytes.
    // The descriptor of the live connection whose hop restart this is, or -1.
    int hop_of = -1;
  };

  explicit AddressTurns(net::QuicRandom* random) : random_(random) {}
  AddressTurns(const AddressTurns&) = delete;
  AddressTurns& operator=(const AddressTurns&) = delete;

  // Keeps `waiting` as its address's newest first packet, in the place that the address has, or
  // last. `limit` addresses at most wait.
  void Keep(Waiting waiting, size_t limit);
  // The first packet of the address that comes after the `skip` that have waited longest; null
  // when fewer wait.
  const Waiting* Peek(size_t skip) const;
  // The same, and the address waits no more.
  std::optional<Waiting> Take(size_t skip);

  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  // What the waiting packets and their records hold, the allocator's share included.
  size_t held_bytes() const { return held_bytes_; }
  // Addresses dropped to make room for others.
  uint64_t replaced_count() const { return replaced_; }

  void SetRandom(net::QuicRandom* random) { random_ = random; }

 private:
  struct Turn {
    Waiting waiting;
    net::IPAddressNumber address;
    size_t slot = 0;  // In slots_.
  };
  using Order = std::list<Turn>;

  static size_t CostOf(const Waiting& waiting);
  Waiting Remove(Order::iterator turn);

  net::QuicRandom* random_;
  Order order_;  // Oldest first.
  std::map<net::IPAddressNumber, Order::iterator> by_address_;
  std::vector<Order::iterator> slots_;  // In no order, for the draw.
  size_t held_bytes_ = 0;
  uint64_t replaced_ = 0;
};
