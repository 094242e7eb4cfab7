#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <memory>

#include "common/TeskEpollSubSystem/udp_packet_item.h"

namespace net {

// Reads several datagrams with one system call, straight into their items. An item that nobody
// takes serves the next read. Owned by the receive loop; receive thread only.
class DatagramBatch {
 public:
  static constexpr size_t kCapacity = 32;

  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The number of datagrams read, each cut to the item's buffer. Fewer than kCapacity means that
  // the socket has no more. Never blocks.
  size_t Read(int fd);

  // These refer to the last read.
  size_t length(size_t index) const { return headers_[index].msg_len; }
  const char* data(size_t index) const { return items_[index]->packet.buffer(); }
  std::unique_ptr<UdpPacketItem> Take(size_t index);

 private:
  void Prepare(size_t index);

  std::array<std::unique_ptr<UdpPacketItem>, kCapacity> items_;
  std::array<mmsghdr, kCapacity> headers_{};
  std::array<iovec, kCapacity> payloads_{};
  std::array<sockaddr_storage, kCapacity> sources_{};
  size_t used_ = kCapacity;  // The slots that must be prepared before the next read.
};

}  // namespace net
