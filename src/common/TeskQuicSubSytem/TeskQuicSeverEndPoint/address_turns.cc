#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/address_turns.h"

#include <iterator>
#include <utility>

#include "base/memory/held_cost.h"
#include "net/quic/crypto/quic_random.h"

namespace {

// A list node and a map node for each address; the draw's slots grow as a vector does.
struct ListNode {
  void* links[2];
  AddressTurns::Waiting waiting;
  net::IPAddressNumber address;
  size_t slot;
};
struct MapNode {
  void* links[3];
  int colour;
  net::IPAddressNumber address;
  void* turn;
};

}  // namespace

size_t AddressTurns::CostOf(const Waiting& waiting) {
  return held_cost::OfAllocation(waiting.packet.length()) + held_cost::Of<ListNode>() +
         held_cost::Of<MapNode>() + 2 * sizeof(void*);
}

void AddressTurns::Keep(Waiting waiting, size_t limit) {
  if (limit == 0) return;
  net::IPAddressNumber address = waiting.peer.address();
  if (const auto found = by_address_.find(address); found != by_address_.end()) {
    Turn& turn = *found->second;
    held_bytes_ -= CostOf(turn.waiting);
    turn.waiting = std::move(waiting);
    held_bytes_ += CostOf(turn.waiting);
    return;
  }
  while (order_.size() >= limit) {
    Remove(slots_[random_->RandUint64() % slots_.size()]);
    ++replaced_;
  }
  held_bytes_ += CostOf(waiting);
  const auto turn = order_.insert(order_.end(), Turn{std::move(waiting), address, slots_.size()});
  slots_.push_back(turn);
  by_address_.emplace(std::move(address), turn);
}

const AddressTurns::Waiting* AddressTurns::Peek(size_t skip) const {
  if (skip >= order_.size()) return nullptr;
  return &std::next(order_.begin(), static_cast<std::ptrdiff_t>(skip))->waiting;
}

std::optional<AddressTurns::Waiting> AddressTurns::Take(size_t skip) {
  if (skip >= order_.size()) return std::nullopt;
  return Remove(std::next(order_.begin(), static_cast<std::ptrdiff_t>(skip)));
}

AddressTurns::Waiting AddressTurns::Remove(Order::iterator turn) {
  Order::iterator& last = slots_.back();
  last->slot = turn->slot;
  slots_[turn->slot] = last;
  slots_.pop_back();
  by_address_.erase(turn->address);
  held_bytes_ -= CostOf(turn->waiting);
  Waiting waiting = std::move(turn->waiting);
  order_.erase(turn);
  return waiting;
}
