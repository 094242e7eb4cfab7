#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "net/quic/quic_protocol.h"

namespace net {

// The packets whose data waits to be sent again, in order of arrival and each at most once. Owned
// by the sent packet manager; the connection's protocol thread only.
class PendingRetransmissionQueue {
 public:
  struct Entry {
    uint64_t packet_number;
    TransmissionType transmission_type;
  };
  using const_iterator = std::list<Entry>::const_iterator;

  PendingRetransmissionQueue() = default;
  PendingRetransmissionQueue(const PendingRetransmissionQueue&) = delete;
  PendingRetransmissionQueue& operator=(const PendingRetransmissionQueue&) = delete;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // A packet that is already queued keeps its type and its place.
  void Add(uint64_t packet_number, TransmissionType transmission_type) {
    auto [position, is_new] = positions_.try_emplace(packet_number);
    if (is_new) position->second = entries_.insert(end(), {packet_number, transmission_type});
  }

  // Returns whether the packet was queued.
  bool Remove(uint64_t packet_number) {
    if (empty()) return false;
    const auto position = positions_.extract(packet_number);
    if (!position) return false;
    entries_.erase(position.mapped());
    return true;
  }

  template <typename Predicate>
  void RemoveIf(Predicate matches_packet_number) {
    for (auto next = begin(); next != end();) {
      const uint64_t packet_number = (next++)->packet_number;
      if (matches_packet_number(packet_number)) Remove(packet_number);
    }
  }

  void Clear() {
    entries_.clear();
    positions_.clear();
  }

 private:
  std::list<Entry> entries_;
  std::unordered_map<uint64_t, const_iterator> positions_;
};

}  // namespace net
