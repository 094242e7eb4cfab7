#include "common/appSocket/agent/descriptor_pool.h"

#include <algorithm>

namespace {

PeerHost HostOf(PeerConnection connection) { return {connection.manager, connection.peer}; }

// Drops the entry when nothing is held any more. Gives what the key held before.
template <typename Key>
size_t Release(std::map<Key, size_t>& held, const Key& key) {
  const auto entry = held.find(key);
  if (entry == held.end()) return 0;
  const size_t before = entry->second--;
  if (entry->second == 0) held.erase(entry);
  return before;
}

}  // namespace

bool PeerShare::Admits(size_t held, size_t total, size_t hosts) const {
  if (total >= limit) return false;
  if (total < share) return true;
  if (held < kFewPerHost) return true;
  // Multiplied rather than divided, so that a part is never rounded down.
  return total < std::min(2 * share, limit) && held * hosts < limit;
}

DescriptorPool::DescriptorPool(int first, int limit) : handed_out_(std::max(limit, 0)) {
  for (int fd = std::max(first, 1); fd < limit; ++fd) free_.push_back(fd);
  capacity_ = free_.size();
}

int DescriptorPool::Take() {
  kry::StackLock lock(lock_);
  if (free_.empty()) return -1;
  const int fd = free_.front();
  free_.pop_front();
  handed_out_[fd] = true;
  return fd;
}

bool DescriptorPool::Take(int fd) {
  kry::StackLock lock(lock_);
  if (!InRange(fd) || handed_out_[fd]) return false;
  std::erase(free_, fd);
  handed_out_[fd] = true;
  return true;
}

PeerDescriptor DescriptorPool::TakeForPeer(PeerConnection connection, const PeerShare& share) {
  kry::StackLock lock(lock_);
  const PeerHost host = HostOf(connection);
  const auto held = host_held_.find(host);
  if (!share.Admits(held == host_held_.end() ? 0 : held->second, peer_of_.size(),
                    hosts_past_few_)) {
    ++peer_refusals_;
    return {.beyond_share = true};
  }
  if (free_.empty()) return {};
  const int fd = free_.front();
  free_.pop_front();
  handed_out_[fd] = true;
  peer_of_.emplace(fd, connection);
  ++peer_held_[connection];
  if (++host_held_[host] == PeerShare::kFewPerHost) ++hosts_past_few_;
  return {.fd = fd};
}

void DescriptorPool::GiveBack(int fd) {
  kry::StackLock lock(lock_);
  if (!InRange(fd) || !handed_out_[fd]) return;
  handed_out_[fd] = false;
  free_.push_back(fd);
  const auto peer = peer_of_.find(fd);
  if (peer == peer_of_.end()) return;
  Release(peer_held_, peer->second);
  if (Release(host_held_, HostOf(peer->second)) == PeerShare::kFewPerHost) --hosts_past_few_;
  peer_of_.erase(peer);
}

size_t DescriptorPool::size() const {
  kry::StackLock lock(lock_);
  return free_.size();
}

size_t DescriptorPool::peer_total() const {
  kry::StackLock lock(lock_);
  return peer_of_.size();
}

size_t DescriptorPool::peer_held(PeerConnection connection) const {
  kry::StackLock lock(lock_);
  const auto held = peer_held_.find(connection);
  return held == peer_held_.end() ? 0 : held->second;
}

size_t DescriptorPool::host_peer_held(PeerHost host) const {
  kry::StackLock lock(lock_);
  const auto held = host_held_.find(host);
  return held == host_held_.end() ? 0 : held->second;
}

uint64_t DescriptorPool::peer_refusals() const {
  kry::StackLock lock(lock_);
  return peer_refusals_;
}
