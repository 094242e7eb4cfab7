#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_counters.h"

#include <utility>

bool EndpointCounters::Add(int thread_index, EndpointCounterIndex counter, uint32_t value) {
  if (thread_index < 0 || std::cmp_greater_equal(thread_index, rows_.size())) return false;
  rows_[thread_index].counters[counter].fetch_add(value, std::memory_order_relaxed);
  return true;
}

EndpointCounters::Totals EndpointCounters::Sum() const {
  Totals totals{};
  for (const Row& row : rows_) {
    for (size_t i = 0; i < totals.size(); ++i) {
      totals[i] += row.counters[i].load(std::memory_order_relaxed);
    }
  }
  return totals;
}
