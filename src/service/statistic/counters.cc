/*
 * Keeps the process's counters in one array of 64-bit atomics, so that threads can set, add and
 * read without a lock. Values of 4 bytes are widened to 64 bits on the way in, and a 4-byte read
 * gets the low half: from 0x1'0000'0005 it gets 5.
 */
#include "service/statistic/counters.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/util/log_categories.h"

namespace {

constinit std::array<std::atomic<uint64_t>, kCounterCount> statistic_array_ = {};

bool CheckLength(const char* caller, int length) {
  if (length == sizeof(uint32_t) || length == sizeof(uint64_t)) return true;
  if (enable_snmp_log) std::printf("%s, invalid data_len=%d\n", caller, length);
  return false;
}

// The machine is little-endian, so the first four bytes are the low half.
uint64_t Widen(const void* data, int length) {
  uint64_t value = 0;
  std::memcpy(&value, data, length);
  return value;
}

void LogValue(const char* caller, CounterIndex index, uint64_t value) {
  if (enable_snmp_log) std::printf("%s, type=%u, value=%" PRIu64 "\n", caller, index, value);
}

}  // namespace

int set_counter(CounterIndex index, const void* data, int data_len) {
  if (!CheckLength(__func__, data_len)) return 0;
  const uint64_t value = Widen(data, data_len);
  statistic_array_.at(index) = value;
  LogValue(__func__, index, value);
  return 1;
}

int add_counter(CounterIndex index, const void* data, int data_len) {
  if (!CheckLength(__func__, data_len)) return 0;
  // The value after this very addition, so the log line is right even when another thread adds at
  // the same time.
  const uint64_t total = statistic_array_.at(index) += Widen(data, data_len);
  LogValue(__func__, index, total);
  return 1;
}

int get_counter(CounterIndex index, void* buf, int len) {
  if (!CheckLength(__func__, len)) return 0;
  std::atomic<uint64_t>& counter = statistic_array_.at(index);
  // exchange reads and resets in one step, so of two readers at once just one sees a restart.
  const uint64_t value = index == ServerRestartStatus ? counter.exchange(0) : counter.load();
  std::memcpy(buf, &value, len);
  return 1;
}
