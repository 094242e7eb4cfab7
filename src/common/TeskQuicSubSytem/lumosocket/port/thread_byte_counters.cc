#include "common/TeskQuicSubSytem/lumosocket/port/thread_byte_counters.h"

#include <algorithm>

#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/port/slave_data_links.h"

void ThreadByteCounters::Add(int thread_index, uint64_t bytes) {
  if (!sized_) SizeFromThreadPool();
  counts_.at(thread_index).fetch_add(bytes, std::memory_order_relaxed);
}

void ThreadByteCounters::SizeFromThreadPool() {
  std::lock_guard lock(sizing_lock_);
  if (sized_) return;
  counts_ = std::vector<std::atomic<uint64_t>>(
      std::max(MAX_SYSTEM_THREAD_NUM, QuicThreadPoolGetThreadCount()));
  sized_ = true;
}

std::vector<uint64_t> ThreadByteCounters::Take() {
  if (!sized_) return std::vector<uint64_t>(MAX_SYSTEM_THREAD_NUM);
  std::vector<uint64_t> values;
  for (std::atomic<uint64_t>& count : counts_) values.push_back(count.exchange(0));
  return values;
}
