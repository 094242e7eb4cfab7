#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "include/orvel/mutex.h"

// The descriptor numbers below `limit`, handed out first in, first out. Owned by the agent; any
// thread.
class DescriptorPool {
 public:
  DescriptorPool(int first, int limit);

  // -1 when none is free.
  int Take();
  // Takes that very number. False when it is out of range or handed out.
  bool Take(int fd);
  // Ignores a number that is not handed out.
  void GiveBack(int fd);
  size_t size() const;

 private:
  bool InRange(int fd) const { return fd > 0 && static_cast<size_t>(fd) < handed_out_.size(); }

  mutable kry::Mutex lock_{"socket_fd_pool_lock", kry::Mutex::kDefaultKind};
  std::deque<int> free_;
  std::vector<bool> handed_out_;
};
