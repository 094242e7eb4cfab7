#pragma once

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <span>
#include <vector>

#include "net/quic/quic_types.h"

namespace net {

// An ordered set of packet numbers. It keeps runs rather than single numbers, because one small
// ack frame can name 65,000 missing packets. Any change invalidates its iterators.
class PacketNumberQueue {
 public:
  // The numbers from `first` to `last`, both included.
  struct Run {
    QuicPacketNumber first;
    QuicPacketNumber last;

    bool operator==(const Run&) const = default;
  };

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = QuicPacketNumber;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = QuicPacketNumber;

    const_iterator() = default;

    QuicPacketNumber operator*() const { return run_->first + offset_; }
    const_iterator& operator++() {
      *this =
          **this == run_->last ? const_iterator(run_ + 1, 0) : const_iterator(run_, offset_ + 1);
      return *this;
    }
    const_iterator& operator--() {
      if (offset_ > 0) {
        --offset_;
      } else {
        --run_;
        offset_ = run_->last - run_->first;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator operator--(int) {
      const const_iterator before = *this;
      --*this;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class PacketNumberQueue;
    const_iterator(const Run* run, uint64_t offset) : run_(run), offset_(offset) {}

    const Run* run_ = nullptr;
    uint64_t offset_ = 0;
  };
  using iterator = const_iterator;
  using value_type = QuicPacketNumber;

  void Add(QuicPacketNumber packet_number) { AddRun({packet_number, packet_number}); }
  // Adds from `lower` up to but not including `higher`.
  void Add(QuicPacketNumber lower, QuicPacketNumber higher) {
    if (lower < higher) AddRun({lower, higher - 1});
  }
  void AddRun(Run run);
  void Remove(QuicPacketNumber packet_number);
  // Removes every number below `higher` and tells whether there was one.
  bool RemoveUpTo(QuicPacketNumber higher);
  void Clear() { runs_.clear(); }

  bool Contains(QuicPacketNumber packet_number) const;
  bool Empty() const { return runs_.empty(); }
  size_t NumPackets() const;
  // The queue must not be empty.
  QuicPacketNumber Min() const;
  QuicPacketNumber Max() const;

  const_iterator begin() const { return {runs_.data(), 0}; }
  const_iterator end() const { return {runs_.data() + runs_.size(), 0}; }
  const_iterator lower_bound(QuicPacketNumber packet_number) const;
  const_iterator upper_bound(QuicPacketNumber packet_number) const;

  // Ascending; no two runs touch.
  std::span<const Run> runs() const { return runs_; }

  bool operator==(const PacketNumberQueue&) const = default;

 private:
  std::vector<Run> runs_;
};

std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue);

}  // namespace net
