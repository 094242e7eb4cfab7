// Sending, and the opening of a stream for a new remote.

#include <netinet/in.h>

#include <cerrno>
#include <span>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/datagram/datagram_frame.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/util/parameters.h"

int LumoDatagramSocket::Send(const void* data, size_t length, int flags) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "len=" << length << ", flags=" << flags;
  if (GetSocketStatus() != SOCKET_CONNECTED) {
    SOCKET_LOG_ERROR(GetSocketFd()) << ", warning, UDP socket is not in connect state";
    return Fail(EINVAL);
  }
  sockaddr to{};
  if (!ConnectedAddress(&to)) return Fail(EINVAL);
  return SendTo(data, length, flags, &to, sizeof(to));
}

int LumoDatagramSocket::SendMsg(const msghdr* message, int flags) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "msg_iovlen=" << message->msg_iovlen << ", flags=" << flags;
  sockaddr connected{};
  auto* to = static_cast<sockaddr*>(message->msg_name);
  if (to) {
    if (message->msg_namelen != sizeof(sockaddr_in)) return Fail(EINVAL);
  } else if (GetSocketStatus() == SOCKET_CONNECTED) {
    if (!ConnectedAddress(&connected)) return Fail(EINVAL);
    to = &connected;
  } else {
    SOCKET_LOG_ERROR(GetSocketFd()) << " for UDP error, msg_name is null";
    return Fail(EINVAL);
  }

  int total = 0;
  for (const iovec& entry : std::span(message->msg_iov, message->msg_iovlen)) {
    const int count = SendTo(entry.iov_base, entry.iov_len, flags, to, sizeof(sockaddr_in));
    if (count <= 0) {
      SOCKET_LOG_DEBUG(GetSocketFd())
          << " total_count=" << total << " send_count=" << count << " flags=" << flags;
      return total > 0 ? total : count;
    }
    total += count;
  }
  return total;
}

int LumoDatagramSocket::SendTo(const void* data, size_t length, unsigned flags, sockaddr* to,
                               socklen_t to_length) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "len=" << length << ", flags=" << flags;
  if (!CheckLocalAddressInitialized()) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of local host address not bind";
    return Fail(EINVAL);
  }
  if (!to || to_length == 0) return Send(data, length, static_cast<int>(flags));
  net::IPEndPoint remote;
  if (!remote.FromSockAddr(to, to_length)) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of addr error";
    return Fail(EINVAL);
  }
  if (length > DatagramFrame::kMaxPayloadSize) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "datagram is too long, len=" << length;
    return Fail(EMSGSIZE);
  }

  Record record = GetConnInfoByAddr(remote);
  if (!record && ClosedRemoteLoop(remote)) {
    SOCKET_LOG_ERROR(GetSocketFd())
        << "Warning, UDP socket stream is closed, drop the data and return len=-1, remote_addr="
        << remote.ToString();
    return Fail(ENETUNREACH);
  }
  if (!record) record = BindNewStream(GetLocalAddress(), remote);
  // Fails for this remote alone: the writable state is the whole socket's, and clearing it would
  // stall every sender that waits for it, whatever remote it sends to.
  if (!record) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "no conn_info, remote_addr=" << remote.ToString();
    return Fail(ENETUNREACH);
  }
  return UdpSend(data, length, record);
}

bool LumoDatagramSocket::ConnectedAddress(sockaddr* address) {
  const net::IPEndPoint remote = GetRemoteAddress();
  socklen_t length = 0;
  if (WriteSocketAddress(remote, address, &length)) return true;
  SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of addr error, remote_addr="
                                  << remote.ToString();
  return false;
}

// A new remote.

LumoDatagramSocket::Record LumoDatagramSocket::BindNewStream(const net::IPEndPoint& local,
                                                             const net::IPEndPoint& remote) {
  SOCKET_LOG_INFO(GetSocketFd())
      << ", new UDP socket address, create new stream and send control information to remote: "
      << remote.ToString();
  lumoSocketNode* const node = GetSocketManager() ? FindNode(local, remote) : nullptr;
  base::MessageLoop* const loop = node ? node->GetProtocolRunTime() : nullptr;
  if (!loop) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "warning: protocol runtime is not available, remote_addr=" << remote.ToString();
    return nullptr;
  }
  Record record;
  RunOnLoopAndWait(FROM_HERE, loop, [&] { record = FindOrOpenStream(node, local, remote); });
  if (!record) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "warning: failed to create stream, remote_addr=" << remote.ToString();
  }
  return record;
}

// One task opens the stream and files its record, so that no event of the stream comes between.
LumoDatagramSocket::Record LumoDatagramSocket::FindOrOpenStream(lumoSocketNode* node,
                                                                const net::IPEndPoint& local,
                                                                const net::IPEndPoint& remote) {
  kry::StackLock one_opener(bind_stream_lock_);
  if (Record opened_meanwhile = GetConnInfoByAddr(remote)) return opened_meanwhile;
  net::TeskQuicDataStream* const stream = SendUdpConnectionReq(node, local, remote);
  if (!stream) return nullptr;

  Record record = std::make_shared<UdpConnectionInfo>(
      stream, node, remote, remote, *this, LumoSocketAgent::GetInstance()->AllocateSocketFd());
  std::vector<Record> unwanted;
  {
    kry::StackLock lock(udp_conn_lock_);
    if (IsClosing()) {
      unwanted.push_back(std::exchange(record, nullptr));
    } else {
      unwanted = AddConnInfo(record);
    }
  }
  for (const Record& other : unwanted) Retire(other);
  return record;
}

net::TeskQuicDataStream* LumoDatagramSocket::SendUdpConnectionReq(lumoSocketNode* node,
                                                                  const net::IPEndPoint& local,
                                                                  const net::IPEndPoint& remote) {
  net::TeskQuicDataStream* const stream = CreateSocketStream(node);
  if (!stream) return nullptr;
  const StreamKey key{stream->connection_id(), stream->id()};
  const bool announced = SendConnectRequestInfo(node, remote, local, key);
  // The write may have closed the connection.
  if (announced && node->GetStreamByStreamId(key.stream_id) == stream) return stream;
  node->CloseStream(key.stream_id);
  return nullptr;
}

// One datagram.

int LumoDatagramSocket::UdpSend(const void* data, size_t length, const Record& record) {
  if (record->closed()) return FailOnClosedStream(*record);
  // The mode can change at any time, and a frame must not pass or cut into an earlier one.
  if (BlockBehindHeldFrame(*record)) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "return 0 blocking list is not null";
    return 0;
  }
  const DatagramFrame frame(base::AsBytes(data, length));
  const bool buffered = enabled_buffer_udp_data() || !record->IsSendRingEmpty();
  const int count = buffered ? BufferFrame(frame, *record) : WriteFrame(frame, *record);
  if (count == 0) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "return 0, send_count=" << count << ", errno=" << errno;
  }
  if (count <= 0) return count;

  if (length == 0) SOCKET_LOG_INFO(GetSocketFd()) << "return 0 snd_cnt=" << length;
  if (!buffered) SocketEvtNotify(kSocketEvtWritable, length > 0, record->remote_addr());
  return frame.payload_size();
}

int LumoDatagramSocket::BufferFrame(const DatagramFrame& frame, UdpConnectionInfo& record) {
  // Keeps the record's descriptor from being given back, and then to somebody else.
  kry::StackLock lock(send_lock_);
  TeskL2SocketDriver* const driver = record.GetSocketDriver();
  if (record.closed()) return FailOnClosedStream(record);
  const auto pieces = frame.pieces();
  const int count = GetSocketManager()->GetSocketBufferScheduler()->AddSocketDataToBuffer(
      record.protocol_runtime(), record.inner_fd(), driver, record.key().connection_id,
      record.stream_id(), SOCK_DGRAM, pieces.data(), pieces.size());
  if (count < 0) return Fail(ENETUNREACH);
  if (count != 0 && count != frame.size()) {
    SOCKET_LOG_ERROR(GetSocketFd())
        << "not write all all udp data to socket buffer: send_count=" << count
        << ", packet_len=" << frame.size();
    CHECK(0 && "not write all all udp data to socket buffer");
  }
  return count;
}

int LumoDatagramSocket::WriteFrame(const DatagramFrame& frame, UdpConnectionInfo& record) {
  // The remote has moved to another connection since the agent chose this thread.
  if (!record.OnOwnLoop()) return 0;
  TeskL2SocketDriver* const driver = record.GetSocketDriver();
  if (record.closed()) return FailOnClosedStream(record);
  const auto pieces = frame.pieces();
  const int count = driver->writev(GetSocketFd(), record.stream_id(), pieces.data(), pieces.size());
  if (count == frame.size()) return count;
  if (count == 0) {
    if (errno != EPROTO) SocketEvtNotify(kSocketEvtWritable, 0, record.remote_addr());
    return 0;
  }

  HeldFrame held{frame.Copy(), static_cast<size_t>(count)};
  if (WriteRest(held, record)) return frame.size();
  SOCKET_LOG_DEBUG(GetSocketFd()) << "UDP data blocked, send_count=" << held.sent
                                  << " , datalen=" << frame.payload_size();
  return HoldFrame(std::move(held), record) ? frame.size() : FailOnClosedStream(record);
}

int LumoDatagramSocket::FailOnClosedStream(const UdpConnectionInfo& record) {
  SOCKET_LOG_ERROR(GetSocketFd())
      << "Warning, UDP socket stream is closed, drop the data and return len=-1, "
      << SocketInfoText{GetSocketFd(), record.key()};
  return Fail(ENETUNREACH);
}
