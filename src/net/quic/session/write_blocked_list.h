#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/logging.h"
#include "net/quic/quic_protocol.h"

namespace net {

// Eight first-in first-out queues of ids, priority 0 first; an id is queued at most once. The
// queues are links between the map's entries, so an empty list holds no queue storage.
template <typename IdType>
class WriteBlockedList {
 public:
  static constexpr QuicPriority kHighestPriority = 0;
  static constexpr QuicPriority kLowestPriority = 7;

  static QuicPriority ClampPriority(QuicPriority priority) {
    if (priority <= kLowestPriority) return priority;
    LOG(ERROR) << "Invalid priority: " << static_cast<uint32_t>(priority);
    return kLowestPriority;
  }

  // An id that is queued at another priority moves to the back of the new queue.
  void PushBack(IdType id, QuicPriority priority) {
    priority = ClampPriority(priority);
    VLOG(2) << "Adding stream " << id << " at priority " << static_cast<uint32_t>(priority);
    if (auto queued = entries_.find(id); queued != entries_.end()) {
      VLOG(1) << "Stream " << id << " already in write blocked list.";
      if (queued->second.priority == priority) return;
      const bool removed = RemoveStreamFromWriteBlockedList(id, queued->second.priority);
      CHECK(removed);
    }
    Queue& queue = write_blocked_lists_[priority];
    Entry* entry = Insert({id, static_cast<uint8_t>(priority), queue.back, nullptr});
    (queue.back ? queue.back->next : queue.front) = entry;
    queue.back = entry;
  }

  IdType PopFront(QuicPriority priority) {
    priority = ClampPriority(priority);
    CHECK(!write_blocked_lists_[priority].empty());
    const IdType id = write_blocked_lists_[priority].front->id;
    RemoveStreamFromWriteBlockedList(id, priority);
    return id;
  }

  bool RemoveStreamFromWriteBlockedList(IdType id, QuicPriority priority) {
    auto queued = entries_.find(id);
    if (queued == entries_.end() || queued->second.priority != priority) return false;
    const Entry& entry = queued->second;
    Queue& queue = write_blocked_lists_[priority];
    (entry.previous ? entry.previous->next : queue.front) = entry.next;
    (entry.next ? entry.next->previous : queue.back) = entry.previous;
    spare_ = entries_.extract(queued);
    return true;
  }

  QuicPriority GetHighestPriorityWriteBlockedList() const {
    for (QuicPriority priority = kHighestPriority; priority <= kLowestPriority; ++priority) {
      if (!write_blocked_lists_[priority].empty()) return priority;
    }
    LOG(ERROR) << "No blocked streams";
    return kHighestPriority;
  }

  bool HasWriteBlockedStreams() const { return !entries_.empty(); }
  size_t NumBlockedStreams() const { return entries_.size(); }

 private:
  struct Entry {
    IdType id;
    uint8_t priority;
    Entry* previous;
    Entry* next;
  };

  struct Queue {
    bool empty() const { return front == nullptr; }

    Entry* front = nullptr;
    Entry* back = nullptr;
  };

  using Entries = std::unordered_map<IdType, Entry>;

  Entry* Insert(const Entry& entry) {
    if (!spare_) return &entries_.emplace(entry.id, entry).first->second;
    spare_.key() = entry.id;
    spare_.mapped() = entry;
    return &entries_.insert(std::move(spare_)).position->second;
  }

  std::array<Queue, kLowestPriority + 1> write_blocked_lists_;
  Entries entries_;
  // A congested stream is popped and pushed again for every packet; it gets its node back.
  typename Entries::node_type spare_;
};

}  // namespace net
