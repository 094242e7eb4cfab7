// Hands each event of a stream to the socket that owns it.

#include <vector>

#include "base/log_hex.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

namespace {

using StreamEvent = void (LumoBaseSocket::*)(uint64_t connection_id, uint32_t stream_id);

// False when there is no socket.
bool Forward(const char* operation, const std::shared_ptr<LumoBaseSocket>& socket,
             StreamEvent event, StreamKey key) {
  if (!socket) {
    SOCKET_LOG_LINE(true, "Error", 0, operation) << "no related socket, do nothing, " << key;
    return false;
  }
  SOCKET_LOG_LINE(g_LogSocketDebug.get() != 0, "Debug", socket->GetSocketFd(), operation) << key;
  (*socket.*event)(key.connection_id, key.stream_id);
  // True means that the handler was called, not that it succeeded, since the handlers return
  // nothing. ConnectionReset uses this to choose its cleanup.
  return true;
}

}  // namespace

// Data.

void LumoSocketManager::OnSocketDataAvailable(lumoSocketNode* node, uint32_t stream_id) {
  if (!node) {
    SOCKET_LOG_ERROR(0) << "node is not available, stream_id=0x" << base::Hex{stream_id};
    return;
  }
  TeskL2SocketDriver* driver = node->getL2SocketDriver();
  // A missing driver counts as 0 bytes, so the check below also guarantees that driver is not null
  // when onRead is called.
  const int available = driver ? driver->GetAvailableDataCount(stream_id) : 0;
  net::TeskQuicDataStream* stream = node->GetStreamByStreamId(stream_id);
  if (available <= 0 || !stream) return;
  SOCKET_LOG_INFO(0) << "LumoSocketManager::OnSocketDataAvailable, stream_id=0x"
                     << base::Hex{stream_id} << ", availableCount=" << available;
  driver->onRead(stream, available);
}

// Looks for the owner in a fixed order: the delegate passed with the call, then the stream table,
// and last the connect record, for a stream that no live socket owns.
void LumoSocketManager::onDataIn(lumoSocketNode* node, net::TeskQuicDataStream* stream,
                                 int available, void* delegate_data) {
  const StreamKey key{stream->connection_id(), stream->id()};
  SOCKET_LOG_DEBUG(0) << key << ", availableCount=" << available;
  if (available == 0) return;
  // The driver holds the delegate for the length of this call.
  if (auto* delegate = static_cast<LumoBaseSocket*>(delegate_data)) {
    return handleDataInWithSocket(*delegate, node, stream, available);
  }
  const auto socket = GetLumoBaseSocket(key.connection_id, key.stream_id);
  // A socket whose stream has closed is listed until the application closes it too. By then its id
  // may be that of a later session's stream.
  if (!socket || socket->GetSocketStatus() == SOCKET_CLOSE_WAITING) {
    // The null record makes handleDataInWithoutSocket look it up by key.
    return handleDataInWithoutSocket(node, key, available, nullptr);
  }
  if (socket->IsTcpSocket()) {
    SOCKET_LOG_ERROR(socket->GetSocketFd()) << "TCP socket stream without delegate_data, " << key;
    socket->AttachToStream(stream, node);
  }
  handleDataInWithSocket(*socket, node, stream, available);
}

// A datagram socket takes the data itself through OnUdpDataIn, while a TCP socket is only told how
// much there is.
void LumoSocketManager::handleDataInWithSocket(LumoBaseSocket& socket, lumoSocketNode* node,
                                               net::TeskQuicDataStream* stream, int available) {
  const int fd = socket.GetSocketFd();
  if (socket.IsUdpSocket()) {
    SOCKET_LOG_DEBUG(fd) << "process UDP data";
    stream->setProtocolType(net::kDatagramProtocol);
    return static_cast<LumoDatagramSocket&>(socket).OnUdpDataIn(node, stream->connection_id(),
                                                                stream->id(), available);
  }
  SOCKET_LOG_DEBUG(fd) << "process TCP data";
  // The listener has queued this socket, but the application has not accepted it yet. No readable
  // event is raised, and the unread bytes are credited to the connection so that they don't hold
  // up its other streams.
  if (socket.GetSocketStatus() == SOCKET_CREATED) {
    SOCKET_LOG_INFO(fd) << "socket is in SOCKET_CREATED state (none-accepted), return, stream_id="
                        << stream->id() << ", availableCount=" << available;
    return LeaveWaiting(node, stream->id(), net::SocketWait::kAccept);
  }
  socket.UpdateSocketCanReadEvt(available);
  // The readable count is updated either way; the setting only decides whether the event is raised
  // from here.
  if (!enabled_fetch_tcp_data()) socket.SocketEvtNotify(kSocketEvtReadable, 1, false);
}

// The end of a stream.

void LumoSocketManager::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  auto socket = GetLumoBaseSocket(connection_id, stream_id);
  if (!socket || socket->GetSocketStatus() == SOCKET_CLOSE_WAITING) {
    SOCKET_LOG_INFO(0) << "no related socket, do nothing, " << key;
    // The order matters: DeleteUnacceptedSocket erases the connect record that the two before it
    // look up. Say a stream ends cleanly with 300 unread bytes. If its record is queued,
    // KeepUnaccepted has the pending socket take them; if it still waits for a listener,
    // KeepWaiting copies them into the record. A second report of the same end finds that mark or
    // copy and returns here too.
    if (KeepUnaccepted(key) || KeepWaiting(key) || DeleteUnacceptedSocket(key)) return;
    if (!socket && KeepBeforeRecord(key)) return;
    // A socket that is being accepted is in neither place, and this is its chance of the last
    // bytes.
    socket = FindDelegate(key);
  }
  // The check avoids an error line from Forward, as the missing socket was already logged above.
  if (socket) Forward(__func__, socket, &LumoBaseSocket::OnClosedStream, key);
}

// Goes through the node and its live stream instead of the stream table, and gives null when any
// step finds nothing. The cast is unchecked, so a delegate must be a LumoBaseSocket.
std::shared_ptr<LumoBaseSocket> LumoSocketManager::FindDelegate(StreamKey key) const {
  const lumoSocketNode* node =
      lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  const net::TeskQuicDataStream* stream = node ? node->GetStreamByStreamId(key.stream_id) : nullptr;
  return stream ? std::static_pointer_cast<LumoBaseSocket>(stream->getDelegateData()) : nullptr;
}

void LumoSocketManager::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  const auto socket = GetLumoBaseSocket(connection_id, stream_id);
  if (Forward(__func__, socket, &LumoBaseSocket::ConnectionReset, key)) {
    // Comes after the handler, and erases the entry only if it still maps to this descriptor, so
    // an entry that another socket has taken over stays.
    RemoveConnectionSocketInfoMap(socket->GetSocketFd(), connection_id, stream_id);
  } else {
    // Unlike a close, a reset keeps no unread bytes: the record goes, and with it the listener's
    // pending entry.
    DeleteUnacceptedSocket(key);
  }
}

void LumoSocketManager::OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) {
  Forward(__func__, GetLumoBaseSocket(connection_id, stream_id),
          &LumoBaseSocket::OnConnectionTimeoutNotify, {connection_id, stream_id});
}

// Writing.

void LumoSocketManager::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  Forward(__func__, GetLumoBaseSocket(connection_id, stream_id), &LumoBaseSocket::dataSendCanWrite,
          {connection_id, stream_id});
}

void LumoSocketManager::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  Forward(__func__, GetLumoBaseSocket(connection_id, stream_id), &LumoBaseSocket::BlockSocketWrite,
          {connection_id, stream_id});
}

void LumoSocketManager::SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int fd) {
  // A nonzero fd picks the socket directly, and 0 falls back to the stream table. With fd 7 the
  // ids are not used for the lookup, but the handler still gets them.
  Forward(__func__, fd != 0 ? GetSocketInfor(fd) : GetLumoBaseSocket(connection_id, stream_id),
          &LumoBaseSocket::SocketCanWrite, {connection_id, stream_id});
}

void LumoSocketManager::SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) {
  Forward(__func__, GetLumoBaseSocket(connection_id, stream_id),
          &LumoBaseSocket::SocketBufferSendDone, {connection_id, stream_id});
}

void LumoSocketManager::SocketIFUPNotify(uint64_t connection_id) {
  std::vector<std::shared_ptr<LumoBaseSocket>> bound;
  {
    // The lock covers only the copying, so the handlers below run without it, and the shared
    // pointers keep the sockets alive until they are done.
    kry::StackLock lock(port_lock_);
    for (const auto& [port, fd] : host_port_infor_map_) bound.push_back(GetSocketInfor(fd));
  }
  for (const auto& socket : bound) {
    // A port's descriptor may no longer have a socket, and TCP sockets are passed over. Each
    // remaining datagram socket is notified, whether or not it has a stream on this connection.
    if (!socket || !socket->IsUdpSocket()) continue;
    SOCKET_LOG_DEBUG(socket->GetSocketFd()) << ", connection_id = 0x" << base::Hex{connection_id};
    socket->SocketIFUPNotify(connection_id);
  }
}
