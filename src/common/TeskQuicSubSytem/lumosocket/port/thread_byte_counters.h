#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// A byte count for each protocol thread. It may be built before the thread pool, so it takes its
// size at the first Add. Part of the layer-2 packet port; any thread.
class ThreadByteCounters {
 public:
  void Add(int thread_index, uint64_t bytes);
  // The counts since the previous call: at least MAX_SYSTEM_THREAD_NUM of them.
  std::vector<uint64_t> Take();

 private:
  void SizeFromThreadPool();

  std::mutex sizing_lock_;
  std::atomic<bool> sized_ = false;
  std::vector<std::atomic<uint64_t>> counts_;
};
