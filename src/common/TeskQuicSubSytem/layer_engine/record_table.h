#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// A layer engine's records, which the engine thread and the protocol threads share. Readers get
// copies, so nobody calls out while holding the lock. The functions passed in do run under it.
template <typename Key, typename Record>
class RecordTable {
 public:
  void Put(Key key, Record record) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(key, std::move(record));
  }

  std::optional<Record> Find(Key key) const {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    return found == records_.end() ? std::nullopt : std::optional(found->second);
  }

  template <typename Predicate>
  std::vector<Record> FindAll(Predicate matches) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> found;
    for (const auto& [key, record] : records_) {
      if (matches(record)) found.push_back(record);
    }
    return found;
  }

  // Returns the record as it is afterwards.
  template <typename Change>
  std::optional<Record> Update(Key key, Change change) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    change(found->second);
    return found->second;
  }

  std::optional<Record> Take(Key key) {
    std::lock_guard lock(mutex_);
    auto entry = records_.extract(key);
    return entry ? std::optional(std::move(entry.mapped())) : std::nullopt;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return records_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Record> records_;
};
