#include "common/TeskEpollSubSystem/datagram_batch.h"

#include <algorithm>

#include "common/TeskEpollSubSystem/quic_socket_utils.h"

namespace net {

DatagramBatch::DatagramBatch() {
  for (size_t i = 0; i < kCapacity; ++i) {
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &sources_[i];
    header.msg_iov = &payloads_[i];
    header.msg_iovlen = 1;
  }
}

size_t DatagramBatch::Read(int fd) {
  for (size_t i = 0; i < used_; ++i) Prepare(i);
  const int count = recvmmsg(fd, headers_.data(), kCapacity, MSG_DONTWAIT, nullptr);
  if (count < 0) QuicSocketUtils::LogReadError();
  used_ = std::max(count, 0);
  return used_;
}

std::unique_ptr<UdpPacketItem> DatagramBatch::Take(size_t index) {
  std::unique_ptr<UdpPacketItem> item = std::move(items_[index]);
  const msghdr& header = headers_[index].msg_hdr;
  item->packet.length = headers_[index].msg_len;
  if (!item->peer_address.FromSockAddr(static_cast<const sockaddr*>(header.msg_name),
                                       header.msg_namelen)) {
    item->peer_address = {};
  }
  return item;
}

void DatagramBatch::Prepare(size_t index) {
  if (!items_[index]) items_[index] = UdpPacketList::NewItem();
  payloads_[index] = {items_[index]->packet.buffer(), udpPacket::kBufferSize};
  headers_[index].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
}

}  // namespace net
