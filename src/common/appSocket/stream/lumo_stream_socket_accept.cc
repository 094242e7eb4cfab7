/*
 * Turns incoming streams into sockets that wait on a listener, and hands them to the application.
 * PrepareInComingStreamOnListen clones a socket, ties it to the live stream or to the bytes that
 * an ended one left, and queues it. Accept takes it from the list, makes it reachable by
 * descriptor and by stream, and posts CatchUpAfterAccept to its loop. A socket that leaves the
 * list without being accepted gives its descriptor back, and on the drop path its stream is
 * deleted on the loop.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/stream/lumo_stream_socket.h"

namespace {

// The two ids, unlike the map key, are read without a lock.
auto HasStream(StreamKey key) {
  return [key](const std::shared_ptr<LumoStreamSocket>& socket) {
    return StreamKey{socket->GetQuicConnectionId(), socket->GetStreamId()} == key;
  };
}

}  // namespace

int LumoStreamSocket::Listen(int /*backlog*/) {
  // Keeps two calls at once from both finding the socket idle and both adding it to the map. A
  // later call finds it listening and succeeds without a second entry.
  kry::StackLock lock(listen_lock_);
  if (!GetSocketManager() || !CheckLocalAddressInitialized()) {
    SetSocketErrorInfor(EINVAL);
    SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of local host address not bind";
    return -1;
  }
  if (IsListenSocket()) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "Warning, socket is already in SOCKET_LISTENING status";
    return 0;
  }
  SetSocketListening();
  GetSocketManager()->AddListenSocketMap(GetLocalAddress().port(), GetSocketFd());
  return 0;
}

bool LumoStreamSocket::PrepareInComingStreamOnListen(lumoSocketNode* node,
                                                     const AppSocketConnectInfo& record,
                                                     uint64_t connection_id, uint32_t stream_id,
                                                     int available, const std::string* ended_bytes,
                                                     WithheldCredit* ended_charge) {
  const int fd = GetSocketFd();
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_INFO(fd) << "on " << GetLocalAddress().ToString()
                      << ", current_loop=" << base::MessageLoop::current() << ", " << key
                      << ", available_count=" << available;
  // Else a peer could name another host's address and be sent what is meant for it.
  if (!MaySpeakFor(record, *node)) {
    GetSocketManager()->RefuseConnectRecord(node, record, LumoSocketManager::Refusal::kClaim);
    return false;
  }
  if (CheckPendingListDuplic(key)) {
    SOCKET_LOG_INFO(fd) << "found dupliction and ignore for " << key;
    return false;
  }
  // Comes after the checks above, so that a refused or repeated record takes no descriptor.
  const PeerDescriptor descriptor = GetSocketManager()->TakePeerDescriptor(connection_id);
  if (descriptor.beyond_share) {
    GetSocketManager()->RefuseConnectRecord(node, record, LumoSocketManager::Refusal::kBeyondShare);
    return false;
  }
  // The cast is unchecked: it relies on a clone of this listener being a stream socket too.
  const Handle socket = std::static_pointer_cast<LumoStreamSocket>(
      GetSocketManager()->CloneSocket(this, descriptor.fd));
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "failed to clone socket, " << key;
    return false;
  }
  socket->SetRemoteAddress(record.source);
  socket->SetLocalAddress(GetLocalAddress());
  if (IsOrvelProxySocket()) socket->SetProxyServerAddr(record.proxy);
  // Both pointers must be given for the ended case; with either one null the stream is treated as
  // live.
  if (ended_bytes && ended_charge) {
    socket->AdoptEndedStream(node, key, *ended_bytes, *ended_charge);
  } else if (!socket->AdoptStream(node, key)) {
    SOCKET_LOG_ERROR(fd) << "failed to create new stream, " << key;
    // This socket was not queued, so neither CloseSocket nor DeletePendingListItem will find it;
    // its descriptor and its record have to go here.
    socket->ReturnDescriptor();
    GetSocketManager()->RemoveSocketConnectionCtrlInfor(connection_id, stream_id);
    return false;
  }
  SOCKET_LOG_INFO(fd) << "allocated new fd=" << socket->GetSocketFd() << ", node=" << node
                      << ", driver=" << socket->GetDriver() << ", " << key
                      << ", available_count=" << available;

  // The result counts the new socket, so a successful push onto an empty list gives 1, and 0 is
  // free to mean that the list is closed.
  const size_t waiting = accept_list_.Push(socket);
  if (waiting == 0) {  // The listener has just been closed.
    DropUnaccepted(socket);
    return false;
  }
  SOCKET_LOG_DEBUG(fd) << ", accept_list_ size =" << waiting;
  // By now another thread may have accepted the socket already. The list is then looked at again
  // and found empty, and the event is cleared instead of raised.
  UpdateAcceptEvt(/*pushed=*/true);
  return true;
}

// The record may come before the stream's first data. False when the stream has closed already.
bool LumoStreamSocket::AdoptStream(lumoSocketNode* node, StreamKey key) {
  net::TeskQuicDataStream* stream = node->GetStreamByStreamId(key.stream_id);
  if (!stream) stream = node->CreateStream(key.stream_id);
  SOCKET_LOG_DEBUG(GetSocketFd()) << "create stream, stream_id=" << key.stream_id
                                  << ", stream=" << stream;
  // Nothing has been set on the socket so far, so the caller only has to undo the descriptor and
  // the record.
  if (!stream) return false;
  SetLumoNode(node);
  // Takes the current loop as the socket's, which is right only because this runs on the stream's
  // loop.
  SetMessageLoop(base::MessageLoop::current());
  SetStream(key.connection_id, key.stream_id);
  SetStreamMapKey(key);
  // An earlier record may have called it a datagram stream.
  stream->setProtocolType(net::kByteStreamProtocol);
  AttachToStream(stream, node);
  SOCKET_LOG_INFO(GetSocketFd()) << "attach stream to new socket, stream=" << stream
                                 << ", stream_id=0x" << std::hex << key.stream_id
                                 << ", p_socket_driver=" << GetDriver();
  return true;
}

// As a socket queued with its stream whose stream then ended.
void LumoStreamSocket::AdoptEndedStream(lumoSocketNode* node, StreamKey key,
                                        const std::string& bytes, WithheldCredit& charge) {
  SetLumoNode(node);
  SetMessageLoop(base::MessageLoop::current());
  SetStream(key.connection_id, key.stream_id);
  SetStreamMapKey(key);
  auto held = iov_node::Allocate(bytes.size());
  std::memcpy(held->buffer, bytes.data(), bytes.size());
  const int length = static_cast<int>(bytes.size());
  // If ChunkCharge gave 1100 for 1000 bytes, the overhead would be 100. The pool is charged 1100;
  // reads return the 1000 as they go, and ForgetLastBytes returns the other 100.
  last_bytes_overhead_ = LumoSocketBufferPool::ChunkCharge(bytes.size()) - bytes.size();
  // Moves the charge instead of making a new one, so the connection counts these bytes once.
  withheld_.TakeHeldFrom(charge);
  pool().ReserveRecvBuffer(bytes.size() + last_bytes_overhead_);
  // Set before the push, because a reader compares each node with it to know whose credit to
  // return, and because held is empty after the move.
  last_bytes_ = held.get();
  PushNode(std::move(held), length);
  // Comes after the push, so the end follows the bytes. No stream has this socket as its delegate,
  // so OwnStream gives null and no bytes are taken a second time.
  OnClosedStream(key.connection_id, key.stream_id);
  SOCKET_LOG_INFO(GetSocketFd()) << "take the bytes and the end of an ended stream, " << key
                                 << ", length=" << length;
}

bool LumoStreamSocket::CheckPendingListDuplic(StreamKey key) {
  SOCKET_LOG_INFO(GetSocketFd()) << "size=" << accept_list_.Size();
  return accept_list_.IsExisting(HasStream(key));
}

bool LumoStreamSocket::DeletePendingListItem(StreamKey key) {
  SOCKET_LOG_INFO(GetSocketFd()) << "size=" << accept_list_.Size();
  // Whoever takes the socket out of the list has to deal with it. Nothing found can also mean that
  // Accept or CloseSocket got it first.
  const std::optional<Handle> socket = accept_list_.Delete(HasStream(key));
  if (!socket) return false;
  (*socket)->ReturnDescriptor();
  UpdateAcceptEvt(/*pushed=*/false);
  return true;
}

void LumoStreamSocket::UpdateAcceptEvt(bool pushed) {
  // Without the lock, Accept could see an empty list, a push could then raise the event, and the
  // late clear would hide a waiting socket.
  kry::StackLock lock(recv_evt_lock_);
  if (accept_list_.Size() == 0) {
    SOCKET_LOG_INFO(GetSocketFd()) << "Disable Accept event";
    SocketEvtNotify(kSocketEvtReadable, 0, false);
  } else if (pushed) {
    SocketEvtNotify(kSocketEvtReadable, 1, false);
  }
}

int LumoStreamSocket::Accept(std::shared_ptr<LumoBaseSocket>* accepted) {
  const int fd = GetSocketFd();
  SOCKET_LOG_DEBUG(fd) << "start ++++++++++";
  // Tried before the closing check, so a socket already taken is still handed out if the listener
  // starts to close meanwhile, and a wait that ends empty through a close gives EINVAL, not
  // EAGAIN.
  const Handle socket = TakePendingSocket();
  if (!socket && IsClosingOrTimeWait()) {
    SOCKET_LOG_ERROR(fd) << "wait and found socket is waiting close return -1 ...";
    errno = EINVAL;
    return -1;
  }
  // On a socket that does not listen, readable stands for data, and its empty accept list must not
  // clear that.
  if (IsListenSocket()) UpdateAcceptEvt(/*pushed=*/false);
  if (!socket) {
    SOCKET_LOG_DEBUG(fd) << "return  -1 errno = EAGAIN";
    errno = EAGAIN;
    return -1;
  }
  // On failure the socket has been dropped, not put back, so the next call gets another one.
  if (!AcceptNewSocket(socket)) {
    SOCKET_LOG_DEBUG(fd) << "returnd -1 b";
    errno = EMFILE;
    return -1;
  }
  SOCKET_LOG_INFO(fd) << "new fd=" << socket->GetSocketFd() << ", new_socket=" << socket.get();
  *accepted = socket;
  return socket->GetSocketFd();
}

LumoStreamSocket::Handle LumoStreamSocket::TakePendingSocket() {
  Handle socket;
  // This is the lock that accept_list_ was built with, so the list is used through its _NS calls
  // while it is held here. Get_NS is given the lock to wait with.
  kry::StackLock lock(socket_lock_);
  if (IsClosingOrTimeWait()) return nullptr;
  if (IsNonblocking()) {
    accept_list_.TryGet_NS(socket);
  } else {
    accept_list_.Get_NS(socket, lock);
  }
  return socket;
}

bool LumoStreamSocket::AcceptNewSocket(const Handle& socket) {
  // The table comes first: events find the socket by descriptor as soon as its key is mapped.
  if (LumoSocketAgent::GetInstance()->AddSocketObj(socket) != 0) {
    DropUnaccepted(socket);
    return false;
  }
  GetSocketManager()->AddConnectionSocketInfoMap(
      socket->GetSocketFd(), socket->GetQuicConnectionId(), socket->GetStreamId());
  // The socket can be found by now, so a close may have begun, and its status must stand.
  // TakeLastBytes depends on this status too: under SOCKET_CREATED it charges the connection's
  // bound, and once connected it withholds window credit.
  socket->SetSocketStatusUnlessClosing(SOCKET_CONNECTED);
  SOCKET_LOG_DEBUG(GetSocketFd()) << "Accept new fd=" << socket->GetSocketFd();
  socket->UpdateSocketCanWriteEvt(true);

  base::MessageLoop* msg_loop = socket->GetMessageLoop();
  CHECK(msg_loop);
  // Posted because OwnStream belongs to the stream's loop, while Accept runs on the caller's
  // thread.
  socket->PostToLoop(FROM_HERE, msg_loop, [raw = socket.get()] { raw->CatchUpAfterAccept(); });
  return true;
}

// Delivers what happened to the stream while its events could not reach this socket.
void LumoStreamSocket::CatchUpAfterAccept() {
  if (net::TeskQuicDataStream* stream = OwnStream()) {
    // Read from now on, as any socket's.
    stream->set_socket_wait(net::SocketWait::kNone);
    // Called whether or not data has come, as an earlier arrival may have gone unreported.
    return GetSocketManager()->OnSocketDataAvailable(GetLumoNode(), GetStreamId());
  }
  // After AdoptEndedStream this is the second call: the stream is marked released and no close is
  // pending, so it goes straight to the base class and the bytes in the ring stay as they are.
  OnClosedStream(GetQuicConnectionId(), GetStreamId());
  // Takes out the entry that AcceptNewSocket made, since the stream it names is no longer this
  // socket's.
  GetSocketManager()->RemoveConnectionSocketInfoMap(GetSocketFd(), GetQuicConnectionId(),
                                                    GetStreamId());
}

int LumoStreamSocket::CloseSocket() {
  // Closing the list hands over what was waiting and makes later pushes return 0, so a stream that
  // arrives during the close is dropped by PrepareInComingStreamOnListen.
  for (const Handle& socket : accept_list_.Close()) DropUnaccepted(socket);
  return LumoBaseSocket::CloseSocket();
}

// The task holds the socket itself, which no table does.
void LumoStreamSocket::DropUnaccepted(const Handle& socket) {
  socket->ReturnDescriptor();
  socket->GetMessageLoop()->PostTask(FROM_HERE, [socket] {
    // One kept after its stream ended has its record left, and nothing more.
    socket->GetSocketManager()->RemoveSocketConnectionCtrlInfor(socket->GetQuicConnectionId(),
                                                                socket->GetStreamId());
    // Asked on the loop and not before posting, since the stream may end or pass to another socket
    // until the task runs.
    if (!socket->OwnStream()) return;
    socket->CloseAndDeleteStream(socket->GetDriver(), socket->GetStreamId());
  });
}

void LumoStreamSocket::ReturnDescriptor() {
  // Buffered sends are filed by descriptor, so the buffer is closed before the number is released
  // and can serve another socket.
  CloseSendBuffer();
  LumoSocketAgent::GetInstance()->ReleaseSockectFd(GetSocketFd());
}
