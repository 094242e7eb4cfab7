#pragma once

#include <cstddef>
#include <memory>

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
