#include "common/appSocket/agent/descriptor_pool.h"

#include <algorithm>

DescriptorPool::DescriptorPool(int first, int limit) : handed_out_(std::max(limit, 0)) {
  for (int fd = std::max(first, 1); fd < limit; ++fd) free_.push_back(fd);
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

void DescriptorPool::GiveBack(int fd) {
  kry::StackLock lock(lock_);
  if (!InRange(fd) || !handed_out_[fd]) return;
  handed_out_[fd] = false;
  free_.push_back(fd);
}

size_t DescriptorPool::size() const {
  kry::StackLock lock(lock_);
  return free_.size();
}
