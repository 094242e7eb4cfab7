// The application's side of receiving.

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/appSocket/datagram/datagram_frame.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/util/parameters.h"

namespace {

struct AddressOutput {
  bool wanted() const { return address && length; }
  bool WriteIfWanted(const net::IPEndPoint& endpoint) const {
    return !wanted() || WriteSocketAddress(endpoint, address, length);
  }

  sockaddr* address = nullptr;
  socklen_t* length = nullptr;
};

std::span<char> AsBuffer(void* data, size_t length) { return {static_cast<char*>(data), length}; }

// The entry in which the datagram ends is filled up with zeros.
void Scatter(std::string_view datagram, std::span<const iovec> entries) {
  for (const iovec& entry : entries) {
    if (datagram.empty()) return;
    const std::span<char> buffer = AsBuffer(entry.iov_base, entry.iov_len);
    const size_t count = datagram.copy(buffer.data(), buffer.size());
    std::ranges::fill(buffer.subspan(count), 0);
    datagram.remove_prefix(count);
  }
}

}  // namespace

struct LumoDatagramSocket::ReceiveRequest {
  std::span<char> buffer;
  bool peek = false;
  AddressOutput from{};
  AddressOutput proxy{};
  std::optional<net::IPEndPoint> only_from{};
};

int LumoDatagramSocket::Recv(void* buffer, size_t length, int flags) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "len=" << length << ", flags=" << flags;
  if (GetSocketStatus() != SOCKET_CONNECTED) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "warning, UDP socket is not in connect state";
    return Fail(EINVAL);
  }
  const int count = Receive({.buffer = AsBuffer(buffer, length),
                             .peek = (flags & MSG_PEEK) != 0,
                             .only_from = GetRemoteAddress()});
  return std::max(count, 0);
}

int LumoDatagramSocket::RecvFrom(void* buffer, size_t length, unsigned flags, sockaddr* from,
                                 socklen_t* from_length) {
  return RecvFromWithProxy(buffer, length, flags, from, from_length, nullptr, nullptr);
}

int LumoDatagramSocket::RecvFromWithProxy(void* buffer, size_t length, unsigned flags,
                                          sockaddr* from, socklen_t* from_length, sockaddr* proxy,
                                          socklen_t* proxy_length) {
  return Receive({.buffer = AsBuffer(buffer, length),
                  .peek = (flags & MSG_PEEK) != 0,
                  .from = {from, from_length},
                  .proxy = {proxy, proxy_length}});
}

int LumoDatagramSocket::RecvMsg(msghdr* message, int flags) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "msg_iovlen=" << message->msg_iovlen << ", flags=" << flags;
  const std::span<const iovec> entries(message->msg_iov, message->msg_iovlen);
  auto* const from = static_cast<sockaddr*>(message->msg_name);
  if (entries.size() == 1) {
    return RecvFrom(entries[0].iov_base, entries[0].iov_len, flags, from, &message->msg_namelen);
  }

  size_t room = 0;
  for (const iovec& entry : entries) {
    room += std::min(entry.iov_len, DatagramFrame::kMaxPayloadSize - room);
  }
  std::string datagram(room, '\0');
  const int count = RecvFrom(datagram.data(), room, flags, from, &message->msg_namelen);
  if (count <= 0) {
    SOCKET_LOG_INFO(GetSocketFd()) << "failed to receive data, recv_count = " << count;
    return count;
  }
  Scatter(std::string_view(datagram).substr(0, count), entries);
  SOCKET_LOG_DEBUG(GetSocketFd()) << "done, recv_count = " << count;
  return count;
}

int LumoDatagramSocket::Receive(ReceiveRequest request) {
  kry::StackLock lock(recv_lock_);
  const Record record = FirstQueued();
  if (!record) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "udp_data_stream_id_list_ is blank, warning";
    return 0;
  }
  const net::IPEndPoint& source = ReportedSource(*record, request);
  const bool from_stranger = request.only_from && source != *request.only_from;
  if (from_stranger) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << ", from_ip=" << source.ToString()
                                    << ", connected remote_addr=" << request.only_from->ToString();
    // Left in place, it would hide everything behind it from every peek.
    request.peek = false;
  }

  const int count = ReceiveFromRecord(record, request);
  if (!request.peek) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "count=" << count;
    if (count == 0 && !IsClosing()) SOCKET_LOG_DEBUG(GetSocketFd()) << "Warning, RecvFrom return 0";
    AddRxBytesCount(count);
  }
  if (!request.peek || count == 0) RecvBufferStateNotify(source);
  return from_stranger ? 0 : count;
}

// Goes by what the record holds, because the mode may have changed since it was queued.
int LumoDatagramSocket::ReceiveFromRecord(const Record& record, const ReceiveRequest& request) {
  if (record->datagram_count() > 0) {
    return request.peek ? PeekUdpData(record, request) : ReadUdpData(record, request);
  }
  if (record->OnOwnLoop()) return InnerRecvFrom(record, request);
  // Without fetching, the agent repeats the call on the right thread.
  if (!enabled_fetch_udp_data() || !PopQueued(record)) return 0;
  record->datain_pending_ = false;
  PostFetch(record);
  return 0;
}

int LumoDatagramSocket::ReadUdpData(const Record& record, const ReceiveRequest& request) {
  if (!PopQueued(record)) return 0;
  const int count = PeekUdpData(record, request);
  record->DropDatagram();
  record->datain_pending_ = false;
  if (!record->closed()) {
    if (record->recv_buffer_full_.exchange(false)) PostFetch(record);
  } else if (record->datagram_count() == 0) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "UDP socket is closed by remote, " << SocketInfoText{GetSocketFd(), record->key()};
    SocketEvtNotify(kSocketEvtClosed, 1, record->remote_addr());
  }
  if (record->datagram_count() == 0) ForgetIfDrained(record);
  return count;
}

int LumoDatagramSocket::PeekUdpData(const Record& record, const ReceiveRequest& request) {
  if (RetrieveAddrInfoFromConnInfo(*record, request) < 0) return -1;
  return record->CopyDatagram(request.buffer);
}

int LumoDatagramSocket::InnerRecvFrom(const Record& record, const ReceiveRequest& request) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "start";
  TeskL2SocketDriver* const driver = record->GetSocketDriver();
  const bool has_datagram =
      !record->closed() && driver->GetAvailableDataCount(record->stream_id()) > 0;
  if (!request.peek || !has_datagram) {
    if (!PopQueued(record)) return 0;
    // Before the read, which announces the next datagram.
    record->datain_pending_ = false;
  }
  if (!driver) {
    SocketEvtNotify(kSocketEvtWritable, 0, record->remote_addr());
    return Fail(ENETUNREACH);
  }
  if (!has_datagram) {
    SOCKET_LOG_INFO(GetSocketFd()) << "warning: no read data, receive_count=0";
    return 0;
  }
  const iovec room{request.buffer.data(), request.buffer.size()};
  const int count = request.peek ? driver->peek(record->stream_id(), &room, 1)
                                 : driver->readv(GetSocketFd(), record->stream_id(), &room, 1);
  return RetrieveAddrInfoFromConnInfo(*record, request) < 0 ? -1 : count;
}

// Addresses.

const net::IPEndPoint& LumoDatagramSocket::ReportedSource(const UdpConnectionInfo& record,
                                                          const ReceiveRequest& request) const {
  const bool target_as_source = IsOrvelProxySocket() && !request.proxy.wanted();
  return target_as_source ? record.proxy_target_addr() : record.remote_addr();
}

int LumoDatagramSocket::RetrieveAddrInfoFromConnInfo(const UdpConnectionInfo& record,
                                                     const ReceiveRequest& request) {
  const net::IPEndPoint& source = ReportedSource(record, request);
  if (!request.from.WriteIfWanted(source)) {
    SOCKET_LOG_ERROR(GetSocketFd())
        << "failed because of addr error, remote_addr=" << source.ToString();
    return Fail(EINVAL);
  }
  if (!request.proxy.WriteIfWanted(record.proxy_target_addr())) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of addr error, proxy_target_addr="
                                    << record.proxy_target_addr().ToString();
    return Fail(EINVAL);
  }
  return 0;
}
