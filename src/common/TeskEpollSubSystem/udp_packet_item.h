#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/SharedOutInterface/udp_packet.h"
#include "net/base/ip_endpoint.h"

// One received datagram. It is read straight into this record, which then travels to the thread
// that consumes it.
struct UdpPacketItem {
  UdpPacketItem* next = nullptr;  // In the list that owns the item.
  net::IPEndPoint peer_address;
  udpPacket packet;
};

// Received datagrams in arrival order. The list owns its items, and moving or joining lists
// allocates nothing. One thread uses a list at a time.
//
// All lists together are the process's backlog, which is what the receive loop holds to a limit.
// A freed item is kept for a later datagram, whichever thread frees it.
class UdpPacketList {
 public:
  // About 190 MB, and room for tens of thousands of hosts that reconnect at once.
  static constexpr size_t kMaxBacklog = 65536;

  // The number of items in all lists.
  static size_t Backlog();
  // Freed items kept for later datagrams. What a burst leaves: at most twice kMaxSpareItems, the
  // shared stack and what the receive thread took of it.
  static size_t SpareCount();
  static constexpr size_t kMaxSpareItems = 512;

  // An item that is ready for a datagram and not yet in the backlog.
  static std::unique_ptr<UdpPacketItem> NewItem();

  UdpPacketList() = default;
  UdpPacketList(UdpPacketList&& other) noexcept { Splice(other); }
  UdpPacketList& operator=(UdpPacketList&& other) noexcept;
  ~UdpPacketList() { clear(); }

  bool empty() const { return head_ == nullptr; }
  UdpPacketItem& front() const { return *head_; }

  void push_back(std::unique_ptr<UdpPacketItem> item);
  void pop_front();
  void clear();
  // Moves all items of `other` to the end of this list.
  void Splice(UdpPacketList& other);

  // Records a stage of their road on all items.
  void AddHop(const char* name);

 private:
  UdpPacketItem* head_ = nullptr;
  UdpPacketItem* tail_ = nullptr;
};

// The datagrams of connection ids that no connection has bound, from their read until their group
// has been handled. Anyone can send them, and all of them wait for the one thread of the socket
// that received them, in the same queue as the datagrams of the connections that are in. So they
// have a small share of the backlog of their own: past it, the receive loop drops them before an
// item or a task is made for them, and neither the backlog nor that thread's queue fills with them.
// Each group holds the share of its own datagrams and gives it back when it goes. Any thread.
class StrangerShare {
 public:
  // `system:stranger_datagram_limit`: by default as many first packets as the host queries can
  // take at once, and what the socket's thread handles in a few milliseconds.
  static size_t limit();

  // The datagrams held now, and those dropped so far for want of room.
  static size_t held();
  static uint64_t refused();

  StrangerShare() = default;
  StrangerShare(StrangerShare&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
  StrangerShare& operator=(StrangerShare&& other) noexcept;
  StrangerShare(const StrangerShare&) = delete;
  StrangerShare& operator=(const StrangerShare&) = delete;
  ~StrangerShare() { Release(); }

  // Takes room for one more datagram; false, and counted as refused, when there is none.
  bool TryAdd();
  // Takes over what `other` holds.
  void Join(StrangerShare other) { count_ += std::exchange(other.count_, 0); }
  size_t count() const { return count_; }

 private:
  void Release();

  size_t count_ = 0;
};
