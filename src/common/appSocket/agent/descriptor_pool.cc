#include "common/appSocket/agent/descriptor_pool.h"

#include <algorithm>

bool PeerShare::Admits(size_t held, size_t total, size_t connections) const {
  if (total >= limit) return false;
  if (total < share) return true;
  // Connections that came first keep what they were given while later even parts shrink, so what
  // peers hold past the share grows with every connection; a connection below its part still gets
  // one until the peers' part of the pool is spent. Multiplied rather than divided: with more
  // connections than the share, a part rounded down to nothing would refuse one that holds none.
  return held * connections < share;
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
  const auto held = peer_held_.find(connection);
  if (!share.Admits(held == peer_held_.end() ? 0 : held->second, peer_of_.size(),
                    peer_held_.size())) {
    ++peer_refusals_;
    return {.beyond_share = true};
  }
  if (free_.empty()) return {};
  const int fd = free_.front();
  free_.pop_front();
  handed_out_[fd] = true;
  peer_of_.emplace(fd, connection);
  ++peer_held_[connection];
  return {.fd = fd};
}

void DescriptorPool::GiveBack(int fd) {
  kry::StackLock lock(lock_);
  if (!InRange(fd) || !handed_out_[fd]) return;
  handed_out_[fd] = false;
  free_.push_back(fd);
  const auto peer = peer_of_.find(fd);
  if (peer == peer_of_.end()) return;
  const auto held = peer_held_.find(peer->second);
  if (--held->second == 0) peer_held_.erase(held);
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

uint64_t DescriptorPool::peer_refusals() const {
  kry::StackLock lock(lock_);
  return peer_refusals_;
}
