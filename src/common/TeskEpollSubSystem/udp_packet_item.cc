/*
 * Keeps received datagrams in singly linked lists, reuses their memory across threads, and tracks
 * both with process-wide atomics. An item comes from NewItem, enters the backlog in push_back,
 * moves between lists through Splice with the count unchanged, and leaves in pop_front, which
 * passes it to Recycle for a later NewItem. The strangers' share is a separate total that TryAdd
 * raises and Release lowers. The counters are relaxed because they guard no other memory; the head
 * of the spare stack needs release and acquire.
 */
#include "common/TeskEpollSubSystem/udp_packet_item.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "base/logging.h"
#include "common/util/parameters.h"

namespace {

// Items are made on the receive thread and freed on the protocol threads, which is malloc's slowest
// case. So the protocol threads push them on a stack, and the receive thread takes it whole when it
// runs out. The bound lets the memory of a burst go back to the system.
constexpr size_t kMaxSpareItems = UdpPacketList::kMaxSpareItems;

struct alignas(64) SharedItems {
  std::atomic<size_t> backlog{0};
  std::atomic<size_t> spare_count{0};  // Approximate.
  std::atomic<UdpPacketItem*> spares{nullptr};
  std::atomic<size_t> spares_held{0};  // Exact: on the stack and taken by a thread, not yet used.
  std::atomic<size_t> strangers{0};
  std::atomic<uint64_t> strangers_refused{0};
};
constinit SharedItems g_items;

// The spare items that one thread has taken for itself.
class TakenItems {
 public:
  ~TakenItems() {
    while (head_) Pop();
  }

  std::unique_ptr<UdpPacketItem> Take() {
    if (!head_) {
      // Taking the whole chain avoids a pop by compare-and-swap, which could go wrong if the head
      // item left and came back in between.
      head_ = g_items.spares.exchange(nullptr, std::memory_order_acquire);
      g_items.spare_count.store(0, std::memory_order_relaxed);
    }
    return head_ ? Pop() : nullptr;
  }

 private:
  std::unique_ptr<UdpPacketItem> Pop() {
    std::unique_ptr<UdpPacketItem> item(head_);
    // push_back does not clear `next`, so an item has to leave here unlinked.
    head_ = std::exchange(item->next, nullptr);
    g_items.spares_held.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  UdpPacketItem* head_ = nullptr;
};

void Recycle(std::unique_ptr<UdpPacketItem> item) {
  // The old count decides: at 512 the item is freed on return. It has still been counted, and the
  // count stays high until Take sets it to zero.
  if (g_items.spare_count.fetch_add(1, std::memory_order_relaxed) >= kMaxSpareItems) return;
  // Counted before the push, since a taker may pop the item at once and would otherwise bring the
  // count below zero.
  g_items.spares_held.fetch_add(1, std::memory_order_relaxed);
  UdpPacketItem* spare = item.release();
  spare->next = g_items.spares.load(std::memory_order_relaxed);
  while (!g_items.spares.compare_exchange_weak(spare->next, spare, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

}  // namespace

size_t UdpPacketList::Backlog() { return g_items.backlog.load(std::memory_order_relaxed); }

size_t UdpPacketList::SpareCount() { return g_items.spares_held.load(std::memory_order_relaxed); }

std::unique_ptr<UdpPacketItem> UdpPacketList::NewItem() {
  thread_local TakenItems taken;
  if (std::unique_ptr<UdpPacketItem> item = taken.Take()) {
    item->packet.Reset();
    return item;
  }
  std::unique_ptr<UdpPacketItem> item(new (std::nothrow) UdpPacketItem);
  CHECK(item && "ReadNewDataPacket no memory ");
  return item;
}

UdpPacketList& UdpPacketList::operator=(UdpPacketList&& other) noexcept {
  if (this != &other) {
    clear();
    Splice(other);
  }
  return *this;
}

void UdpPacketList::push_back(std::unique_ptr<UdpPacketItem> item) {
  g_items.backlog.fetch_add(1, std::memory_order_relaxed);
  UdpPacketItem* last = item.release();
  (empty() ? head_ : tail_->next) = last;
  tail_ = last;
}

// The list must not be empty. `tail_` is left stale when the last item goes, so push_back and
// Splice test `head_` before they use it.
void UdpPacketList::pop_front() {
  std::unique_ptr<UdpPacketItem> item(head_);
  head_ = item->next;
  g_items.backlog.fetch_sub(1, std::memory_order_relaxed);
  Recycle(std::move(item));
}

void UdpPacketList::clear() {
  while (!empty()) pop_front();
}

void UdpPacketList::Splice(UdpPacketList& other) {
  if (other.empty()) return;
  (empty() ? head_ : tail_->next) = std::exchange(other.head_, nullptr);
  tail_ = other.tail_;
}

void UdpPacketList::AddHop(const char* name) {
  for (UdpPacketItem* item = head_; item; item = item->next) item->packet.AddHop(name);
}

size_t StrangerShare::limit() {
  // A negative setting would become a huge size_t; as 0 it refuses every stranger.
  return static_cast<size_t>(std::max(param_stranger_datagram_limit.get(), 0));
}

size_t StrangerShare::held() { return g_items.strangers.load(std::memory_order_relaxed); }

uint64_t StrangerShare::refused() {
  return g_items.strangers_refused.load(std::memory_order_relaxed);
}

StrangerShare& StrangerShare::operator=(StrangerShare&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

// The total never passes the bound that the call has read. With a bound of 2 and 1 held, two
// threads may both read 1: one stores 2, the other's exchange fails, sees 2 and is refused.
bool StrangerShare::TryAdd() {
  const size_t bound = limit();
  size_t held = g_items.strangers.load(std::memory_order_relaxed);
  do {
    if (held >= bound) {
      g_items.strangers_refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!g_items.strangers.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  ++count_;
  return true;
}

void StrangerShare::Release() {
  if (count_ == 0) return;
  g_items.strangers.fetch_sub(std::exchange(count_, 0), std::memory_order_relaxed);
}
